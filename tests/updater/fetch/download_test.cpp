#include "nginx.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/download.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = updater::Error::Kind;
using Result = std::expected<void, updater::Error>;

std::string outcome(const Result& result) {
    return result ? "success" : result.error().description;
}

// The download step alone, into an empty staging folder.
class Download : public ::testing::Test {
  protected:
    Result run(const std::string& source, const release::Manifest& manifest,
               const std::vector<std::string>& changed, std::stop_token stop = {},
               net::TransferLimits limits = {}) {
        fs::create_directories(staging);
        const updater::DownloadJob job{source, staging, manifest.files, fm, limits};
        return updater::download(
            job, {.fetched = changed}, [&](std::int64_t count) { progress.push_back(count); },
            stop);
    }

    TempFolder root;
    const fs::path staging = root / "game.new";
    const platform::FileManager fm;
    std::vector<std::int64_t> progress;
};

TEST_F(Download, SixAtATimeAndEachFurtherOneOnlyAfterASuccess) {
    // Every answer waits 150 ms, so every request that the client has started is open at the
    // server at the same moment as the others of its round.
    constexpr int count = 13;
    Tree files;
    std::map<std::string, ScriptServer::Answer> answers;
    std::vector<std::string> changed;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(100 + i);
        files[name] = "contents of " + name;
        answers["/" + name] = {ScriptServer::response("200 OK", files[name]), 150ms};
        changed.push_back("/" + name);
    }
    // How many files were verified when each request arrived, in order of arrival.
    std::mutex mutex;
    std::vector<std::int64_t> verifiedAtArrival;
    std::atomic<std::int64_t> verified = 0;
    ScriptServer server([&, answer = ScriptServer::answering(answers)](auto& exchange) {
        {
            std::lock_guard lock(mutex);
            verifiedAtArrival.push_back(verified);
        }
        answer(exchange);
    });
    fs::create_directories(staging);
    const auto manifest = manifestOf("2", files);
    const updater::DownloadJob job{server.origin(), staging, manifest.files, fm, {}};
    const auto report = [&](std::int64_t n) {
        progress.push_back(n);
        // A request started before this report had returned would arrive in this pause and
        // see the count one short.
        std::this_thread::sleep_for(20ms);
        verified = n;
    };
    const auto result = updater::download(job, {.fetched = changed}, report, {});

    ASSERT_TRUE(result) << outcome(result);
    EXPECT_EQ(server.peakOpenRequests(), 6u);
    std::vector<std::int64_t> expected;
    for (int i = 1; i <= count; ++i)
        expected.push_back(i);
    EXPECT_EQ(progress, expected);
    ASSERT_EQ(verifiedAtArrival.size(), static_cast<std::size_t>(count));
    for (std::size_t i = 6; i < verifiedAtArrival.size(); ++i)
        EXPECT_GE(verifiedAtArrival[i], static_cast<std::int64_t>(i) - 5)
            << "request " << i + 1 << " started before enough files were verified";
    EXPECT_EQ(treeOf(staging), files);
}

TEST_F(Download, NothingIsLeftOfAFailedFileWhileVerifiedFilesStay) {
    // /a.js arrives at once and is verified; /b.js fails a little later, in one of many ways.
    const std::string big(2 << 20, 'b'); // several writes to the file before the end
    const auto head = [&](std::size_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n";
    };
    struct Case {
        const char* row;
        ScriptServer::Script answer;
        Kind kind;
    };
    const Case cases[] = {
        {"wrong digest after a large body",
         [&](auto& exchange) { exchange.send(ScriptServer::response("200 OK", big + "x")); },
         Kind::badServerResponse},
        {"206 with the whole body",
         [&](auto& exchange) { exchange.send(ScriptServer::response("206 Partial Content", big)); },
         Kind::badServerResponse},
        {"not HTTP", [&](auto& exchange) { exchange.send(big); }, Kind::badServerResponse},
        {"body cut short",
         [&](auto& exchange) { exchange.send(head(big.size()) + big.substr(0, 1 << 20)); },
         Kind::network},
        // One byte, then silence. (The library judges the speed over the last few seconds,
        // so after a burst of data the limit takes those seconds longer to strike.)
        {"no data for longer than the idle limit",
         [&](auto& exchange) {
             if (exchange.send(head(big.size()) + big.substr(0, 1)))
                 exchange.pause(60s);
         },
         Kind::network},
    };
    const auto manifest = manifestOf("2", {{"a.js", "a"}, {"b.js", big}});
    for (const auto& c : cases) {
        fs::remove_all(staging);
        progress.clear();
        ScriptServer server([&](ScriptServer::Exchange& exchange) {
            if (exchange.target() == "/a.js")
                exchange.send(ScriptServer::response("200 OK", "a"));
            else if (exchange.pause(100ms))
                c.answer(exchange);
        });
        const auto result = run(server.origin(), manifest, {"/a.js", "/b.js"}, {}, {.idle = 1s});
        ASSERT_FALSE(result) << c.row;
        EXPECT_EQ(result.error().kind, c.kind) << c.row << ": " << outcome(result);
        // The bad server response names the file; a transport failure, the whole URL.
        const std::string named =
            c.kind == Kind::network ? server.origin() + "/b.js" : std::string("/b.js");
        EXPECT_NE(result.error().description.find(named), std::string::npos)
            << c.row << ": " << outcome(result);
        EXPECT_EQ(treeOf(staging), (Tree{{"a.js", "a"}})) << c.row;
        EXPECT_EQ(progress, std::vector<std::int64_t>{1}) << c.row;
    }
}

TEST_F(Download, TheFirstFailureEndsThePhaseAndAbortsTheOthers) {
    // f0 arrives at once, f1 fails after 200 ms, everything else is held for a minute.
    Tree files;
    std::vector<std::string> changed;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f" + std::to_string(i);
        files[name] = name;
        changed.push_back("/" + name);
    }
    ScriptServer server([](ScriptServer::Exchange& exchange) {
        const auto target = exchange.target();
        if (target == "/f0")
            exchange.send(ScriptServer::response("200 OK", "f0"));
        else if (target == "/f1") {
            if (exchange.pause(200ms))
                exchange.send(ScriptServer::response("404 Not Found", ""));
        } else if (exchange.pause(60s))
            exchange.send(ScriptServer::response("200 OK", target.substr(1)));
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = run(server.origin(), manifestOf("2", files), changed);
    ASSERT_FALSE(result);
    // The first failure, not the cancellation of the transfers that were aborted for it.
    EXPECT_EQ(result.error().kind, Kind::badServerResponse) << outcome(result);
    EXPECT_NE(result.error().description.find("/f1"), std::string::npos) << outcome(result);
    // Well inside the idle limit: the held transfers were aborted, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // f6 took the slot that f0 freed; nothing after the failure started.
    for (const auto& line : server.requestLines())
        for (const char* never : {"/f7 ", "/f8 ", "/f9 "})
            EXPECT_EQ(line.find(never), std::string::npos) << line;
    EXPECT_EQ(treeOf(staging), (Tree{{"f0", "f0"}}));
    EXPECT_EQ(progress, std::vector<std::int64_t>{1});
}

TEST_F(Download, AStopRequestedBeforehandSendsNothing) {
    ScriptServer server(
        ScriptServer::answering({{"/a.js", {ScriptServer::response("200 OK", "a")}}}));
    std::stop_source stop;
    stop.request_stop();
    const auto result =
        run(server.origin(), manifestOf("2", {{"a.js", "a"}}), {"/a.js"}, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::cancelled);
    EXPECT_EQ(result.error().description, "cancelled");
    EXPECT_TRUE(server.requestLines().empty());
    EXPECT_TRUE(treeOf(staging).empty());
    // An empty change list has nothing to stop: it succeeds, and the caller's own check
    // before the swap is what ends the update.
    EXPECT_TRUE(run(server.origin(), manifestOf("2", {}), {}, stop.get_token()));
}

TEST_F(Download, ARefusedConnectionIsANetworkErrorNamingTheUrl) {
    const std::string source = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    const auto result = run(source, manifestOf("2", {{"a.js", "a"}}), {"/a.js"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::network);
    EXPECT_TRUE(result.error().description.starts_with(source + "/a.js: ")) << outcome(result);
    EXPECT_TRUE(treeOf(staging).empty());
}

TEST_F(Download, DownloadsRefuseWhatTheCheckRefuses) {
    // A server whose certificate nobody trusts, and a redirect out of http and https: each
    // fails its transfer, whatever the bytes at the other end.
    Nginx tls({.tls = true, .serverConfig = ""});
    writeFile(tls.root() / "a.js", "a");
    writeFile(root / "local" / "a.js", "a");
    ScriptServer redirect(ScriptServer::answering(
        {{"/a.js",
          {ScriptServer::response(
              "302 Found", "", "Location: file://" + (root / "local/a.js").string() + "\r\n")}}}));
    for (const auto& source : {tls.origin(), redirect.origin()}) {
        fs::remove_all(staging);
        const auto result = run(source, manifestOf("2", {{"a.js", "a"}}), {"/a.js"});
        ASSERT_FALSE(result) << source;
        EXPECT_EQ(result.error().kind, Kind::network) << source << ": " << outcome(result);
        EXPECT_TRUE(treeOf(staging).empty()) << source;
    }
}

TEST_F(Download, TheShareOfBytesGrowsWithinAFileAtAMeasuredPace) {
    // One file of 1 MiB and one of 1 KiB: the large one trickles in over about a second.
    const std::string large(1 << 20, 'L'), small(1 << 10, 's');
    ScriptServer server([&](ScriptServer::Exchange& exchange) {
        if (exchange.target() == "/small.bin") {
            exchange.send(ScriptServer::response("200 OK", small));
            return;
        }
        if (!exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) +
                           "\r\nConnection: close\r\n\r\n"))
            return;
        constexpr std::size_t piece = 1 << 14;
        for (std::size_t at = 0; at < large.size(); at += piece)
            if (!exchange.send(std::string_view(large).substr(at, piece)) || !exchange.pause(15ms))
                return;
    });
    fs::create_directories(staging);
    const auto manifest = manifestOf("2", {{"large.bin", large}, {"small.bin", small}});
    const updater::DownloadJob job{server.origin(), staging, manifest.files, fm, {}};
    // The shares reported, and how many files were verified when each came.
    std::vector<std::pair<double, std::int64_t>> shares;
    std::int64_t verified = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto result = updater::download(
        job, {.fetched = {"/large.bin", "/small.bin"}}, [&](std::int64_t n) { verified = n; }, {},
        [&](double share) { shares.emplace_back(share, verified); });
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result) << outcome(result);
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares.back(), (std::pair<double, std::int64_t>{1.0, 2}));
    int within = 0; // reports while the large file was still coming: one of two files done
    for (std::size_t i = 0; i < shares.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(shares[i].first, shares[i - 1].first) << "report " << i;
        }
        within += shares[i].second == 1 && shares[i].first > 0.05 && shares[i].first < 0.95;
    }
    EXPECT_GE(within, 5) << "the bar must move within the large file";
    // About thirty a second, and one after each file.
    const auto ceiling = std::chrono::duration_cast<std::chrono::milliseconds>(took) / 33ms + 3;
    EXPECT_LE(static_cast<long long>(shares.size()), ceiling);
}

TEST_F(Download, LargeFilesArriveWhole) {
    // Bodies far larger than any buffer, several at once, from a real server.
    Nginx nginx;
    Tree files;
    std::vector<std::string> changed;
    for (int i = 0; i < 3; ++i) {
        std::string bytes(24 << 20, '\0');
        for (std::size_t at = 0; at < bytes.size(); at += 4096)
            bytes[at] = static_cast<char>(i * 31 + at / 4096);
        const std::string name = "data/pack" + std::to_string(i) + ".pck";
        writeFile(nginx.root() / name, bytes);
        files[name] = std::move(bytes);
        changed.push_back("/" + name);
    }
    const auto result = run(nginx.origin(), manifestOf("2", files), changed);
    ASSERT_TRUE(result) << outcome(result);
    EXPECT_TRUE(treeOf(staging) == files);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3}));
}

} // namespace
} // namespace vantorix::test
