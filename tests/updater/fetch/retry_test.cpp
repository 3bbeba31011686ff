// A download whose connection breaks before any of its body has come is tried once more on a
// new connection; every other failure still ends the step at once.
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/download.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = updater::Error::Kind;

// Each case runs a real download of three files, in which only /b.bin gets scripted answers. The
// number of requests that arrive for it shows whether a second try was made, and the result shows
// whether that try could rescue the download.
TEST(Retry, OnlyATransportFailureBeforeTheBodyIsTriedAgainAndOnlyOnce) {
    const std::string body(64 << 10, 'b');
    // Promises 65536 bytes. Sent alone, it leaves the client waiting for a body when the
    // connection ends, so the break falls after the head but before the first body byte.
    const auto head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    using Script = std::function<void(ScriptServer::Exchange&)>;
    const Script closeAtOnce = [](auto&) {}; // the server hangs up without a word
    const Script headOnly = [&](auto& exchange) { exchange.send(head); };
    // Delivers 32768 of the promised 65536 bytes: once part of the body has come, the break is
    // final.
    const Script halfTheBody = [&](auto& exchange) {
        exchange.send(head + body.substr(0, body.size() / 2));
    };
    const Script whole = [&](auto& exchange) {
        exchange.send(ScriptServer::response("200 OK", body));
    };
    const Script unavailable = [](auto& exchange) {
        exchange.send(ScriptServer::response("503 Service Unavailable", ""));
    };
    // A complete 200 answer, but with 65537 bytes where the manifest was made from 65536, so the
    // transfer works and the contents are refused.
    const Script wrongBytes = [&](auto& exchange) {
        exchange.send(ScriptServer::response("200 OK", body + "x"));
    };
    struct Case {
        const char* row;
        std::vector<Script> answers; // to the requests for /b.bin, in turn
        std::size_t requests;        // that reach the server for /b.bin
        std::optional<Kind> failure;
    };
    // The rows that expect one request still offer `whole` as a second answer. A wrong retry would
    // therefore succeed and show up twice: as a count of 2 and as a missing error.
    const Case cases[] = {
        {"closed before the head, then whole", {closeAtOnce, whole}, 2, std::nullopt},
        {"closed after the head, then whole", {headOnly, whole}, 2, std::nullopt},
        {"closed before the head twice", {closeAtOnce, closeAtOnce}, 2, Kind::network},
        {"closed after half the body", {halfTheBody, whole}, 1, Kind::network},
        {"status 503", {unavailable, whole}, 1, Kind::badServerResponse},
        {"wrong digest", {wrongBytes, whole}, 1, Kind::badServerResponse},
    };
    const Tree files{{"a.js", "a"}, {"b.bin", body}, {"c.js", "c"}};
    const auto manifest = manifestOf("2", files);
    const platform::FileManager fm;
    for (const auto& c : cases) {
        TempFolder root;
        const fs::path staging = root / "game.new";
        fs::create_directories(staging);
        // Declared before the server, so it outlives the handler that counts in it.
        std::atomic<std::size_t> asked = 0;
        ScriptServer server([&](ScriptServer::Exchange& exchange) {
            if (exchange.target() != "/b.bin") {
                exchange.send(
                    ScriptServer::response("200 OK", files.at(exchange.target().substr(1))));
                return;
            }
            const std::size_t turn = asked++;
            // The last answer repeats for further requests. With two answers, a third request has
            // turn 2 and gets index 1, so it appears as a count of 3 instead of an out-of-range
            // exception in the handler.
            c.answers.at(std::min(turn, c.answers.size() - 1))(exchange);
        });
        std::vector<std::int64_t> progress;
        const updater::DownloadJob job{server.origin(), staging, manifest.files, fm, {}};
        const auto result = updater::download(job, {.fetched = {"/a.js", "/b.bin", "/c.js"}},
                                              [&](std::int64_t n) { progress.push_back(n); }, {});

        EXPECT_EQ(asked.load(), c.requests) << c.row;
        if (!c.failure) {
            ASSERT_TRUE(result) << c.row << ": " << result.error().description;
            EXPECT_EQ(treeOf(staging), files) << c.row;
            // One report for each finished file, so the broken first try of b.bin must not be
            // counted.
            EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3})) << c.row;
            continue;
        }
        ASSERT_FALSE(result) << c.row;
        EXPECT_EQ(result.error().kind, *c.failure) << c.row << ": " << result.error().description;
        // The failed file leaves nothing behind, whichever try it was.
        EXPECT_FALSE(fs::exists(staging / "b.bin")) << c.row;
    }
}

} // namespace
} // namespace vantorix::test
