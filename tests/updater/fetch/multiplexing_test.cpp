// How an update spreads its requests over connections: one HTTP/2 connection at a time, with
// many streams in flight, where the server speaks HTTP/2; six connections kept alive where it
// speaks only HTTP/1.1. Against the real nginx; what the connections were is read from its log
// and from a relay that counts them.
#include "counting_proxy.hpp"
#include "nginx.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "net/limits.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::Updater;

// Each request as nginx logs it with this format: its connection's serial number, the
// request's number on that connection, the time it ended (seconds, to the millisecond) and
// the protocol.
constexpr const char* connectionLog =
    "log_format connections '$connection $connection_requests $msec $server_protocol "
    "\"$request\"';\n";

struct Logged {
    long connection = 0;
    long number = 0; // on its connection, from 1
    double ended = 0;
    std::string protocol;
    std::string path;
};

// The requests in nginx's log, once at least `count` are there (nginx logs a request just
// after its answer, so the last ones may come in a moment after the client has them).
std::vector<Logged> loggedRequests(const fs::path& log, std::size_t count) {
    std::vector<Logged> requests;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        requests.clear();
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            Logged logged;
            std::istringstream fields(line);
            std::string method;
            fields >> logged.connection >> logged.number >> logged.ended >> logged.protocol >>
                method >> logged.path;
            requests.push_back(logged);
        }
        if (requests.size() >= count)
            break;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return requests;
}

// Per connection: how many requests it carried, and when its first and last of them ended.
struct Carried {
    long requests = 0;
    double first = 0;
    double last = 0;
};

std::map<long, Carried> byConnection(const std::vector<Logged>& requests) {
    std::map<long, Carried> connections;
    for (const auto& request : requests) {
        auto& carried = connections[request.connection];
        carried.first =
            carried.requests == 0 ? request.ended : std::min(carried.first, request.ended);
        carried.last = std::max(carried.last, request.ended);
        ++carried.requests;
    }
    return connections;
}

// The most connections among these whose spans of requests overlap at one moment.
std::size_t mostAtOnce(const std::vector<Carried>& connections) {
    std::vector<std::pair<double, int>> events; // +1 at a span's start, -1 after its end
    for (const auto& carried : connections) {
        events.emplace_back(carried.first, 1);
        events.emplace_back(carried.last, -1);
    }
    // At the same millisecond a start counts before an end: touching spans count as overlapping.
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second > b.second);
    });
    std::size_t open = 0, most = 0;
    for (const auto& [at, change] : events) {
        open += change;
        most = std::max(most, open);
    }
    return most;
}

std::string fileName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "js/%02d/%04d.js", i / 100, i);
    return name;
}

// A first update (no live folder, no shipped copy) from `source`, trusting `certificate`.
class Spread : public ::testing::Test {
  protected:
    void SetUp() override { writeFile(exe, "the launcher"); }

    Updater updater(const std::string& source, const fs::path& certificate = {}) const {
        return Updater(root / "bundled", dir, source, std::make_shared<platform::FileManager>(),
                       exe, {.alsoTrusted = certificate});
    }

    // Checks and applies as the launcher does; the error, or nothing.
    std::optional<std::string> update(const Updater& updater) {
        auto found = updater.check();
        if (!found)
            return "check: " + found.error().description;
        if (!*found)
            return "check: no update";
        const auto changed = updater.changed((*found)->manifest);
        const auto applied =
            updater.apply(**found, *changed, [&](std::int64_t n) { progress.push_back(n); });
        if (!applied)
            return "apply: " + applied.error().description;
        return std::nullopt;
    }

    // The live folder's game files, without the markers.
    Tree installed() const {
        Tree tree = treeOf(dir / "game");
        std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with('.'); });
        return tree;
    }

    TempFolder root;
    const fs::path dir = root / "data";
    const fs::path exe = root / "launcher";
    std::vector<std::int64_t> progress;
};

TEST_F(Spread, OverHttp2AThousandFilesShareOneConnectionAtATimeWithAtMost64InFlight) {
    // nginx speaks HTTP/2 to the launcher and closes each connection after 100 requests, with
    // GOAWAY, as CDNs do after some number; it takes every file from a server that holds each
    // answer 30 ms, so that every request the launcher has started is waiting there at once.
    constexpr int count = 1000;
    Tree files;
    std::map<std::string, ScriptServer::Answer> answers;
    for (int i = 0; i < count; ++i) {
        const std::string name = fileName(i);
        files[name] = "contents of " + name + std::string(static_cast<std::size_t>(i % 97), '.');
        answers["/" + name] = {ScriptServer::response("200 OK", files[name]), 30ms};
    }
    std::map<std::string, std::string> digests;
    for (const auto& [name, bytes] : files)
        digests["/" + name] = digestOf(bytes);
    answers["/version.json"] = {ScriptServer::response("200 OK", manifestDocument("2", digests))};
    ScriptServer upstream(ScriptServer::answering(answers));
    Nginx nginx({.tls = true,
                 .serverConfig = "    access_log @DIR@/access.log connections;\n"
                                 "    keepalive_requests 100;\n"
                                 "    location / { proxy_pass " +
                                 upstream.origin() + "; }\n",
                 .http2 = true,
                 .httpConfig = connectionLog});

    const auto failed = update(updater(nginx.origin(), nginx.certificate()));
    ASSERT_FALSE(failed) << *failed;
    EXPECT_EQ(installed(), files);
    ASSERT_EQ(progress.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(progress.back(), count);

    // Many streams at once, never more than 64.
    EXPECT_GT(upstream.peakOpenRequests(), net::maxTransfers);
    EXPECT_LE(upstream.peakOpenRequests(), net::maxStreams);

    const auto requests = loggedRequests(nginx.accessLog(), count + 1);
    ASSERT_GE(requests.size(), static_cast<std::size_t>(count + 1));
    for (const auto& request : requests)
        EXPECT_EQ(request.protocol, "HTTP/2.0") << request.path;
    // The manifest's connection carries the first files: no handshake of their own.
    ASSERT_EQ(requests.front().path, "/version.json");
    const auto connections = byConnection(requests);
    EXPECT_GT(connections.at(requests.front().connection).requests, 1);
    // Connections follow one another: a new one opens when the server closes the last, and
    // for a moment both finish their streams. Those that carried a single request are the
    // library's retries of streams that the closing connection refused; they are opened at
    // those moments only, a few at each.
    std::vector<Carried> carriers;
    long retries = 0, closed = 0;
    for (const auto& [connection, carried] : connections) {
        if (carried.requests > 1)
            carriers.push_back(carried);
        else
            ++retries;
        closed += carried.requests == 100;
    }
    EXPECT_LE(mostAtOnce(carriers), 2u);
    EXPECT_GE(closed, count / 100) << "the connections were used to the server's limit";
    EXPECT_LE(retries, closed);
}

TEST_F(Spread, OverHttp1SixConnectionsAtMostAreKeptBusy) {
    // Plain http, and https whose server offers no HTTP/2 in its handshake.
    constexpr int count = 300;
    Tree files;
    for (int i = 0; i < count; ++i)
        files[fileName(i)] = std::string(static_cast<std::size_t>(1000 + i), 'a' + i % 26);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        fs::remove_all(dir);
        progress.clear();
        Nginx nginx({.tls = tls,
                     .serverConfig = "    access_log @DIR@/access.log connections;\n",
                     .httpConfig = connectionLog});
        plant(nginx.root(), files);
        std::map<std::string, std::string> digests;
        for (const auto& [name, bytes] : files)
            digests["/" + name] = digestOf(bytes);
        writeFile(nginx.root() / "version.json", manifestDocument("2", digests));
        CountingProxy relay(nginx.port());
        const std::string source =
            (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(relay.port());

        const auto failed = update(updater(source, tls ? nginx.certificate() : fs::path()));
        ASSERT_FALSE(failed) << *failed;
        EXPECT_EQ(installed(), files);
        EXPECT_EQ(progress.size(), static_cast<std::size_t>(count));
        // Six at once at most, the manifest's among them, each kept alive for many files.
        EXPECT_LE(relay.peakOpen(), net::maxTransfers);
        EXPECT_LE(relay.opened(), net::maxTransfers);
        for (const auto& request : loggedRequests(nginx.accessLog(), count + 1))
            EXPECT_EQ(request.protocol, "HTTP/1.1") << request.path;
    }
}

TEST_F(Spread, AnAddedCertificateOpensItsOwnServerAndNoOther) {
    Nginx mine({.tls = true, .serverConfig = ""});
    Nginx other({.tls = true, .serverConfig = ""});
    for (const Nginx* server : {&mine, &other})
        writeFile(server->root() / "version.json",
                  manifestDocument("2", {{"/a.js", digestOf("a")}}));
    EXPECT_TRUE(updater(mine.origin(), mine.certificate()).check());
    const auto refused = updater(other.origin(), mine.certificate()).check();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description.find("certificate"), std::string::npos)
        << refused.error().description;
}

TEST_F(Spread, ARedirectFromHttpsIsFollowedOnlyToHttps) {
    // The same files on a plain server and behind TLS; the TLS server sends some requests on to
    // the plain one, where anyone on the path could answer in its place.
    const Tree files{{"a.js", "a"}};
    const std::string manifest = manifestDocument("2", {{"/a.js", digestOf("a")}});
    Nginx plain({.tls = false, .serverConfig = ""});
    plant(plain.root(), files);
    writeFile(plain.root() / "version.json", manifest);
    const std::string down = "http://127.0.0.1:" + std::to_string(plain.port());
    Nginx tls({.tls = true,
               .serverConfig = "location = /down/version.json { return 302 " + down +
                               "/version.json; }\n"
                               "location = /files/a.js { return 302 " +
                               down +
                               "/a.js; }\n"
                               "location = /files/version.json { return 302 /version.json; }\n"
                               "location = /same/version.json { return 301 /version.json; }\n"});
    plant(tls.root(), files);
    writeFile(tls.root() / "version.json", manifest);
    Nginx up({.tls = false,
              .serverConfig =
                  "location = /version.json { return 302 " + tls.origin() + "/version.json; }\n"});

    const auto refused = updater(tls.origin() + "/down", tls.certificate()).check();
    EXPECT_FALSE(refused) << "https -> http was followed for the manifest";
    const auto failed = update(updater(tls.origin() + "/files", tls.certificate()));
    ASSERT_TRUE(failed) << "https -> http was followed for a file";
    EXPECT_FALSE(fs::exists(dir / "game")) << *failed;

    // Within https, and from a base that was plain http already, redirects are followed.
    EXPECT_TRUE(updater(tls.origin() + "/same", tls.certificate()).check());
    EXPECT_TRUE(updater(up.origin(), tls.certificate()).check());
}

} // namespace
} // namespace vantorix::test
