#include "helpers.hpp"
#include "nginx.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "updater/http.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::Updater;

const std::string appDigest = digestOf("console.log(2)");
const std::string document = manifestDocument("2.0", {{"/js/app.js", appDigest}});
const Updater::Manifest expected{"2.0", {{"/js/app.js", appDigest}}};

class Check : public ::testing::Test {
  protected:
    Updater at(const std::string& source) const {
        return Updater(root / "bundled", dir, source, std::make_shared<platform::FileManager>(),
                       root / "launcher");
    }

    TempFolder root;
    const fs::path dir = root / "data";
};

// Markers, when present, as the live folder's ".version" holds them.
TEST_F(Check, YieldsTheManifestUnlessTheLiveFolderAlreadyHoldsItsVersion) {
    Nginx nginx;
    struct Case {
        const char* row;
        std::string version;
        std::optional<std::string> marker; // nothing: no live folder at all
        bool folderMarker = false;
        bool yields;
    };
    const Case cases[] = {
        {"no live folder", "2.0", std::nullopt, false, true},
        {"same version", "2.0", "2.0", false, false},
        {"older version", "2.0", "1.9", false, true},
        {"marker with a line end", "2.0", "2.0\n", false, true},
        {"marker not UTF-8", "2.0", "2.0\xff", false, true},
        {"marker is a folder", "2.0", "", true, true},
        {"same non-ASCII version", "versi\xc3\xb3n 2", "versi\xc3\xb3n 2", false, false},
        {"empty version, empty marker", "", "", false, false},
        {"empty version, live folder without marker", "", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        if (c.folderMarker)
            fs::create_directories(dir / "game" / ".version");
        else if (c.marker)
            writeFile(dir / "game" / ".version", *c.marker);
        // Both a manifest with files and one with none behave alike.
        for (const auto& files : {expected.files, std::map<std::string, std::string>{}}) {
            writeFile(nginx.root() / "version.json", manifestDocument(c.version, files));
            const auto manifest = at(nginx.origin()).check();
            if (c.yields)
                EXPECT_EQ(manifest, (Updater::Manifest{c.version, files})) << c.row;
            else
                EXPECT_EQ(manifest, std::nullopt) << c.row;
        }
    }
}

TEST_F(Check, OnlyAValidDocumentServedWithStatus200IsYielded) {
    // nginx answers with the file's bytes; a document that fails anywhere yields nothing.
    Nginx nginx;
    struct Case {
        const char* row;
        std::optional<std::string> body; // nothing: no such file (404)
        bool yields;
    };
    const Case cases[] = {
        {"valid", document, true},
        {"missing (404)", std::nullopt, false},
        {"not JSON", "<html>update</html>", false},
        {"version is a number", R"({"version":2,"files":{}})", false},
        {"one entry reaches out",
         manifestDocument("2.0", {{"/js/app.js", appDigest}, {"/../app.js", appDigest}}), false},
        {"one digest too short", manifestDocument("2.0", {{"/a", appDigest.substr(1)}}), false},
    };
    for (const auto& c : cases) {
        fs::remove(nginx.root() / "version.json");
        if (c.body)
            writeFile(nginx.root() / "version.json", *c.body);
        const auto manifest = at(nginx.origin()).check();
        EXPECT_EQ(manifest.has_value(), c.yields) << c.row;
    }
}

TEST_F(Check, RedirectsAreFollowed) {
    Nginx nginx({.tls = false,
                 .serverConfig = "location = /old/version.json { return 301 /mid/version.json; }\n"
                                 "location = /mid/version.json { return 302 "
                                 "http://127.0.0.1:@PORT@/new/version.json; }\n"});
    writeFile(nginx.root() / "new" / "version.json", document);
    EXPECT_EQ(at(nginx.origin() + "/old").check(), expected);
}

TEST_F(Check, StatusCodesOtherThan200YieldNothing) {
    struct Case {
        std::string status;
        bool withBody;
        bool yields;
    };
    const Case cases[] = {
        {"200 OK", true, true},
        {"204 No Content", false, false},
        {"304 Not Modified", false, false},
        {"500 Internal Server Error", true, false},
        {"203 Non-Authoritative Information", true, false},
        {"206 Partial Content", true, false},
        {"404 Not Found", true, false},
    };
    for (const auto& c : cases) {
        // Every answer carries the valid document where a body is allowed: only the status
        // can decide.
        ScriptServer server([&](ScriptServer::Exchange& exchange) {
            exchange.send(ScriptServer::response(c.status, c.withBody ? document : ""));
        });
        const auto manifest = at(server.origin()).check();
        EXPECT_EQ(manifest.has_value(), c.yields) << c.status;
        EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET /version.json HTTP/1.1"})
            << c.status;
    }
}

TEST_F(Check, AResponseThatIsNotHttpYieldsNothing) {
    ScriptServer server([](ScriptServer::Exchange& exchange) { exchange.send(document); });
    EXPECT_EQ(at(server.origin()).check(), std::nullopt);
}

TEST_F(Check, TheWholeFetchMustEndWithinFourSeconds) {
    // The body arrives steadily, a piece every 250 ms, so no idle limit could end the
    // transfer: only a limit on the whole fetch can. The slow run takes about 6 s in all.
    const auto trickle = [](std::chrono::milliseconds total) {
        return [total](ScriptServer::Exchange& exchange) {
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) +
                "\r\nConnection: close\r\n\r\n";
            if (!exchange.send(head))
                return;
            const std::size_t pieces = static_cast<std::size_t>(total / 250ms);
            const std::size_t size = document.size() / pieces + 1;
            for (std::size_t at = 0; at < document.size(); at += size)
                if (!exchange.pause(250ms) || !exchange.send(document.substr(at, size)))
                    return;
        };
    };
    {
        ScriptServer fast(trickle(2000ms));
        EXPECT_EQ(at(fast.origin()).check(), expected) << "trickled over 2 s";
    }
    {
        ScriptServer slow(trickle(6000ms));
        EXPECT_EQ(at(slow.origin()).check(), std::nullopt) << "trickled over 6 s";
    }
}

TEST_F(Check, AnUntrustedCertificateYieldsNothing) {
    Nginx nginx({.tls = true, .serverConfig = ""});
    writeFile(nginx.root() / "version.json", document);
    EXPECT_EQ(at(nginx.origin()).check(), std::nullopt);

    // The same server with verification turned off serves the document: the certificate,
    // and nothing else, is what stopped the check.
    auto easy = updater::http::makeEasy();
    updater::http::applyCommonOptions(easy.get());
    const std::string url = nginx.origin() + "/version.json";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    ASSERT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
}

TEST_F(Check, ARedirectToAFileUrlYieldsNothing) {
    writeFile(root / "local" / "version.json", document);
    const std::string target = "file://" + (root / "local" / "version.json").string();
    ScriptServer server([&](ScriptServer::Exchange& exchange) {
        exchange.send(ScriptServer::response("302 Found", "", "Location: " + target + "\r\n"));
    });
    EXPECT_EQ(at(server.origin()).check(), std::nullopt);
    EXPECT_EQ(server.requestLines().size(), 1u);
}

TEST_F(Check, SourcesThatAreNotHttpUrlsYieldNothing) {
    // A valid document waits at every place these could reach.
    writeFile(root / "local" / "version.json", document);
    ScriptServer server([](ScriptServer::Exchange& exchange) {
        exchange.send(ScriptServer::response("200 OK", document));
    });
    const std::string port = std::to_string(server.port());
    const std::string sources[] = {
        "",                                    // "/version.json": no scheme, no host
        "file://" + (root / "local").string(), // a scheme other than http and https
        "ftp://127.0.0.1:" + port,
        "127.0.0.1:" + port, // no scheme
        "http://127.0.0.1:" + port + "/with space",
    };
    for (const auto& source : sources)
        EXPECT_EQ(at(source).check(), std::nullopt) << '"' << source << '"';
    EXPECT_TRUE(server.requestLines().empty());
}

TEST_F(Check, ATrailingSlashInTheSourceIsKept) {
    ScriptServer server([](ScriptServer::Exchange& exchange) {
        exchange.send(ScriptServer::response("200 OK", document));
    });
    EXPECT_EQ(at(server.origin() + "/").check(), expected);
    EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET //version.json HTTP/1.1"});
}

TEST_F(Check, CancellationAbortsTheFetchAndYieldsNothing) {
    // The server would answer with a valid document after 3 s, well inside the time limit.
    ScriptServer server([](ScriptServer::Exchange& exchange) {
        if (exchange.pause(3000ms))
            exchange.send(ScriptServer::response("200 OK", document));
    });
    std::optional<Updater::Manifest> manifest = expected;
    std::jthread worker([&](std::stop_token stop) { manifest = at(server.origin()).check(stop); });
    ASSERT_TRUE(server.waitForRequests(1, 5000ms));
    worker.request_stop();
    worker.join();
    EXPECT_EQ(manifest, std::nullopt);

    // Cancelled before it starts: no request at all.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(at(server.origin()).check(stopped.get_token()), std::nullopt);
    EXPECT_EQ(server.requestLines().size(), 1u);
}

} // namespace
} // namespace vantorix::test
