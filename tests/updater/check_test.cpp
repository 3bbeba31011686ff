#include "helpers.hpp"
#include "nginx.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "net/http.hpp"
#include "updater/updater.hpp"

#include <chrono>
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

// The manifest that a check yields; nothing when it found none or nothing to do.
std::optional<Updater::Manifest> yielded(const Updater::CheckOutcome& outcome) {
    if (!outcome || !*outcome)
        return std::nullopt;
    return (*outcome)->manifest;
}

// Why the check found no manifest; empty when it found one.
std::string whyNot(const Updater::CheckOutcome& outcome) {
    return outcome ? std::string() : outcome.error().description;
}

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
            const auto outcome = at(nginx.origin()).check();
            ASSERT_TRUE(outcome) << c.row << ": " << outcome.error().description;
            if (c.yields) {
                EXPECT_EQ(yielded(outcome), (Updater::Manifest{c.version, files})) << c.row;
                // The exact bytes come along, for the signature and for the swap to keep.
                if (*outcome) {
                    EXPECT_EQ((*outcome)->document, manifestDocument(c.version, files)) << c.row;
                }
            } else {
                EXPECT_EQ(*outcome, std::nullopt) << c.row;
            }
        }
    }
}

TEST_F(Check, OnlyAValidDocumentServedWithStatus200IsYieldedAndEachRefusalSaysWhy) {
    // nginx answers with the file's bytes; a document that fails anywhere yields nothing, and
    // the reason names what was wrong with it.
    Nginx nginx;
    struct Case {
        const char* row;
        std::optional<std::string> body; // nothing: no such file (404)
        std::string why;                 // empty: yielded
        bool parserWords = false;        // `why` is followed by the JSON parser's message
    };
    std::string manyBad = R"({"version":"2","files":{)";
    for (int i = 0; i < 5; ++i)
        manyBad += (i ? "," : "") + ("\"/f" + std::to_string(i) + "\":\"00\"");
    manyBad += "}}";
    const Case cases[] = {
        {"valid", document, ""},
        {"missing (404)", std::nullopt, "answered with status 404"},
        // The parser's own words follow the offset (asserted whole in the manifest's tests).
        {"not JSON", "<html>update</html>",
         "version.json is not valid JSON at byte offset 0: ", true},
        {"cut short", document.substr(0, 20),
         "version.json is not valid JSON at byte offset 20: ", true},
        {"empty", "", "version.json is not valid JSON at byte offset 0: ", true},
        {"an array", "[]", "version.json is not a JSON object"},
        {"version is a number", R"({"version":2,"files":{}})",
         "version.json needs a string \"version\" and an object \"files\" of strings, with no "
         "member name repeated"},
        {"one entry reaches out",
         manifestDocument("2.0", {{"/js/app.js", appDigest}, {"/../app.js", appDigest}}),
         "refused entry \"/../app.js\": \"" + appDigest + "\""},
        {"many bad entries, three named", manyBad,
         "refused entry \"/f0\": \"00\"\nrefused entry \"/f1\": \"00\"\nrefused entry "
         "\"/f2\": \"00\"\nand 2 more refused entries"},
    };
    for (const auto& c : cases) {
        fs::remove(nginx.root() / "version.json");
        if (c.body)
            writeFile(nginx.root() / "version.json", *c.body);
        const auto outcome = at(nginx.origin()).check();
        EXPECT_EQ(yielded(outcome).has_value(), c.why.empty()) << c.row;
        if (c.parserWords) {
            EXPECT_TRUE(whyNot(outcome).starts_with(c.why)) << c.row << ": " << whyNot(outcome);
            EXPECT_GT(whyNot(outcome).size(), c.why.size()) << c.row;
        } else {
            EXPECT_EQ(whyNot(outcome), c.why) << c.row;
        }
    }
}

TEST_F(Check, RedirectsAreFollowed) {
    Nginx nginx({.tls = false,
                 .serverConfig = "location = /old/version.json { return 301 /mid/version.json; }\n"
                                 "location = /mid/version.json { return 302 "
                                 "http://127.0.0.1:@PORT@/new/version.json; }\n"});
    writeFile(nginx.root() / "new" / "version.json", document);
    EXPECT_EQ(yielded(at(nginx.origin() + "/old").check()), expected);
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
        const auto outcome = at(server.origin()).check();
        EXPECT_EQ(yielded(outcome).has_value(), c.yields) << c.status;
        if (!c.yields)
            EXPECT_EQ(whyNot(outcome), "answered with status " + c.status.substr(0, 3));
        EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET /version.json HTTP/1.1"})
            << c.status;
    }
}

TEST_F(Check, AResponseThatIsNotHttpYieldsNothing) {
    ScriptServer server([](ScriptServer::Exchange& exchange) { exchange.send(document); });
    const auto outcome = at(server.origin()).check();
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(whyNot(outcome).empty());
}

// A body sent in pieces spread evenly over `total`, after a head with its length.
ScriptServer::Script trickle(std::string body, std::chrono::milliseconds total) {
    return [body = std::move(body), total](ScriptServer::Exchange& exchange) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
        if (!exchange.send(head))
            return;
        const std::size_t pieces = static_cast<std::size_t>(total / 250ms);
        const std::size_t size = body.size() / pieces + 1;
        for (std::size_t at = 0; at < body.size(); at += size)
            if (!exchange.pause(250ms) || !exchange.send(body.substr(at, size)))
                return;
    };
}

TEST_F(Check, ALargeManifestThatKeepsComingIsWaitedForButAPauseIsNot) {
    // About 2 MB: a game of some 21,000 files, sent over 10 s on a slow link. Data never
    // stops for long, so the check waits for all of it.
    Updater::Manifest large{"2.0", {}};
    for (int i = 0; i < 21'000; ++i)
        large.files["/assets/level" + std::to_string(i / 100) + "/tile" + std::to_string(i) +
                    ".png"] = digestOf(std::to_string(i));
    const std::string body = manifestDocument(large.version, large.files);
    ASSERT_GT(body.size(), 2'000'000u);
    {
        ScriptServer slow(trickle(body, 10s));
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = at(slow.origin()).check();
        EXPECT_EQ(yielded(outcome), large) << whyNot(outcome);
        EXPECT_GT(std::chrono::steady_clock::now() - started, 9s);
    }

    // Half of it, then silence: given up some 4 s after the last byte, with the reason.
    ScriptServer stalled([&](ScriptServer::Exchange& exchange) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (exchange.send(head + body.substr(0, body.size() / 2)))
            exchange.pause(30s);
    });
    // Connected, but never a byte of an answer.
    ScriptServer silent([](ScriptServer::Exchange& exchange) { exchange.pause(30s); });
    for (const auto* server : {&stalled, &silent}) {
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = at(server->origin()).check();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(outcome) << server->origin();
        EXPECT_TRUE(whyNot(outcome).starts_with("no data for ")) << whyNot(outcome);
        EXPECT_GT(took, 3900ms);
        EXPECT_LT(took, 6s);
    }
}

TEST_F(Check, TheManifestIsAskedForCompressed) {
    Nginx nginx({.tls = false,
                 .serverConfig = "gzip on; gzip_types application/json; gzip_min_length 1;\n"});
    Updater::Manifest large{"2.0", {}};
    for (int i = 0; i < 2'000; ++i)
        large.files["/f" + std::to_string(i)] = digestOf(std::to_string(i % 10));
    const std::string body = manifestDocument(large.version, large.files);
    writeFile(nginx.root() / "version.json", body);
    const auto outcome = at(nginx.origin()).check();
    EXPECT_EQ(yielded(outcome), large) << whyNot(outcome);
    // The bytes nginx sent for it, from its access log; nginx writes the line just after the
    // answer has gone, so it is waited for.
    const auto logged = loggedRequests(nginx.accessLog(), 1);
    ASSERT_EQ(logged.size(), 1u) << readFile(nginx.accessLog());
    EXPECT_EQ(logged[0].path, "/version.json");
    EXPECT_EQ(logged[0].status, 200);
    EXPECT_LT(logged[0].bytes, body.size() / 3);
}

TEST_F(Check, AManifestOver64MiBIsRefusedWhileItArrives) {
    // Far more than the limit, announced or not; either way refused once the limit is
    // passed, long before the body could end.
    const std::string chunk(1 << 20, ' ');
    const auto endless = [&](bool announced) {
        return [&, announced](ScriptServer::Exchange& exchange) {
            std::string head = "HTTP/1.1 200 OK\r\n";
            head += announced ? "Content-Length: 10000000000\r\n\r\n" : "\r\n";
            if (!exchange.send(head + "{\"version\":\"2\",\"x\":\""))
                return;
            while (exchange.send(chunk)) {
            }
        };
    };
    for (const bool announced : {false, true}) {
        ScriptServer server(endless(announced));
        const auto outcome = at(server.origin()).check();
        EXPECT_EQ(whyNot(outcome), "the body is larger than 64 MiB, refused")
            << (announced ? "announced" : "not announced");
    }
}

TEST(Fetch, TheLimitsHold) {
    // The fetch on its own with small limits, for the limit on the whole exchange that the
    // check keeps at a minute, and the body limit close up.
    const auto limited = [](std::chrono::milliseconds total, std::size_t maxBody) {
        return net::FetchLimits{.wait = 1000ms, .total = total, .maxBody = maxBody};
    };
    struct Case {
        const char* row;
        net::FetchLimits limits;
        std::chrono::milliseconds trickledOver;
        std::string body;
        std::string why; // empty: fetched
    };
    const std::string hundred(100, 'x');
    const Case cases[] = {
        {"well within", limited(3000ms, 100), 500ms, hundred, ""},
        {"longer in all than allowed", limited(2000ms, 100), 4000ms, hundred,
         "Operation timed out"},
        {"exactly the body limit", limited(3000ms, 100), 0ms, hundred, ""},
        {"one byte over the body limit", limited(3000ms, 99), 0ms, hundred,
         "the body is larger than 99 bytes, refused"},
    };
    for (const auto& c : cases) {
        ScriptServer server(c.trickledOver > 0ms
                                ? trickle(c.body, c.trickledOver)
                                : ScriptServer::Script([&](ScriptServer::Exchange& exchange) {
                                      exchange.send(ScriptServer::response("200 OK", c.body));
                                  }));
        const auto response = net::http::get(server.origin() + "/version.json", c.limits, {});
        if (c.why.empty()) {
            ASSERT_TRUE(response) << c.row << ": " << response.error().description;
            EXPECT_EQ(response->body.text(), c.body) << c.row;
        } else {
            ASSERT_FALSE(response) << c.row;
            EXPECT_TRUE(response.error().description.starts_with(c.why))
                << c.row << ": " << response.error().description;
        }
    }
}

TEST_F(Check, AnUntrustedCertificateYieldsNothing) {
    Nginx nginx({.tls = true, .serverConfig = ""});
    writeFile(nginx.root() / "version.json", document);
    EXPECT_FALSE(at(nginx.origin()).check());

    // The same server with verification turned off serves the document: the certificate,
    // and nothing else, is what stopped the check.
    auto easy = net::http::makeEasy();
    const std::string url = nginx.origin() + "/version.json";
    net::http::applyCommonOptions(easy.get(), url);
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
    EXPECT_FALSE(at(server.origin()).check());
    EXPECT_EQ(server.requestLines().size(), 1u);
}

TEST_F(Check, SourcesThatAreNotHttpUrlsYieldNothingAndSayWhy) {
    // A valid document waits at every place these could reach.
    writeFile(root / "local" / "version.json", document);
    ScriptServer server([](ScriptServer::Exchange& exchange) {
        exchange.send(ScriptServer::response("200 OK", document));
    });
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string source;
        std::string why; // how the reason begins
    };
    const Case cases[] = {
        {"file://" + (root / "local").string(), "Protocol \"file\" not supported"},
        {"ftp://127.0.0.1:" + port, "Protocol \"ftp\" not supported"},
        {"127.0.0.1:" + port, "not a URL"}, // no scheme
        {"http://127.0.0.1:" + port + "/with space", "not a URL"},
        {"http://127.0.0.1:" + std::to_string(freeLoopbackPort()), "Failed to connect to "},
    };
    for (const auto& c : cases) {
        const auto outcome = at(c.source).check();
        EXPECT_FALSE(outcome) << '"' << c.source << '"';
        EXPECT_TRUE(whyNot(outcome).starts_with(c.why))
            << '"' << c.source << "\": " << whyNot(outcome);
    }
    // An empty source is no update server configured: no manifest, and nothing to say about it.
    const auto unconfigured = at("").check();
    ASSERT_TRUE(unconfigured) << whyNot(unconfigured);
    EXPECT_FALSE(*unconfigured);
    EXPECT_TRUE(server.requestLines().empty());
}

TEST_F(Check, ATrailingSlashInTheSourceIsKept) {
    ScriptServer server([](ScriptServer::Exchange& exchange) {
        exchange.send(ScriptServer::response("200 OK", document));
    });
    EXPECT_EQ(yielded(at(server.origin() + "/").check()), expected);
    EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET //version.json HTTP/1.1"});
}

TEST_F(Check, CancellationAbortsTheFetchAndYieldsNothing) {
    // The server would answer with a valid document after 3 s, well inside the time limit.
    ScriptServer server([](ScriptServer::Exchange& exchange) {
        if (exchange.pause(3000ms))
            exchange.send(ScriptServer::response("200 OK", document));
    });
    Updater::CheckOutcome outcome = expected;
    std::jthread worker([&](std::stop_token stop) { outcome = at(server.origin()).check(stop); });
    ASSERT_TRUE(server.waitForRequests(1, 5000ms));
    worker.request_stop();
    worker.join();
    EXPECT_EQ(whyNot(outcome), "the request was cancelled");

    // Cancelled before it starts: no request at all.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(whyNot(at(server.origin()).check(stopped.get_token())), "the request was cancelled");
    EXPECT_EQ(server.requestLines().size(), 1u);
}

} // namespace
} // namespace vantorix::test
