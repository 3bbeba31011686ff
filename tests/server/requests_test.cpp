// The request table: raw request bytes over a real socket, compared with the exact response.
#include "client.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace vantorix::test {
namespace {

using server::LocalServer;

std::string randomBytes(std::size_t size) {
    std::mt19937 gen(42);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        const auto live = dir.path() / "live";
        const auto shipped = dir.path() / "shipped";
        writeFile(live / "index.html", "<h1>live</h1>");
        writeFile(shipped / "index.html", "<h1>shipped</h1>");
        writeFile(live / "a.js", "let a = 1;");
        writeFile(live / "both.css", "body{}/*live*/");
        writeFile(shipped / "both.css", "body{}/*shipped*/");
        writeFile(shipped / "only.json", "{\"shipped\":true}");
        writeFile(live / "LOGO.PNG", "\x89PNG fake");
        writeFile(live / "b%zz.js", "malformed escape");
        writeFile(live / "%ff.js", "not utf-8 once decoded");
        writeFile(live / "sub" / "inner.wasm", std::string("\0asm", 4));
        writeFile(live / "notes.txt", "plain words");
        writeFile(live / "blob.xyzzyq", "unknown kind");
        writeFile(live / "README", "no extension");
        writeFile(live / "big.pck", big);
        writeFile(live / "caf\xc3\xa9.html", "accented");
        // Beside the roots: what a traversal would reach.
        writeFile(dir.path() / "secret.txt", "outside");
        writeFile(dir.path() / "live2" / "a.js", "sibling");

        server = std::make_shared<LocalServer>(
            std::vector<std::filesystem::path>{live, dir.path() / "missing", shipped});
        port = startAndWait(server, 0);
        ASSERT_NE(port, 0);
    }

    TempFolder dir;
    const std::string big = randomBytes(300 * 1024 + 7);
    std::shared_ptr<LocalServer> server;
    std::uint16_t port = 0;
};

TEST_F(Requests, AnswersEachRequestWithTheExactBytes) {
    const std::string notFound = response("404 Not Found", "text/plain", "not found");
    const std::string index = response("200 OK", "text/html; charset=utf-8", "<h1>live</h1>");
    const std::string aJs = response("200 OK", "text/javascript", "let a = 1;");
    const std::string nothing; // closed without a byte

    struct Case {
        std::string request;
        std::string expected;
    };
    const Case cases[] = {
        // the default file, from the first root that has it
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", index},
        {"GET /index.html HTTP/1.1\r\n\r\n", index},
        // query cut off
        {"GET /a.js?v=3 HTTP/1.1\r\n\r\n", aJs},
        {"GET /?x=/../secret.txt HTTP/1.1\r\n\r\n", index},
        // percent escapes: valid, malformed (looked up undecoded), invalid UTF-8 once decoded
        {"GET /%61.js HTTP/1.1\r\n\r\n", aJs},
        {"GET /b%zz.js HTTP/1.1\r\n\r\n", response("200 OK", "text/javascript", "malformed escape")},
        {"GET /%ff.js HTTP/1.1\r\n\r\n",
         response("200 OK", "text/javascript", "not utf-8 once decoded")},
        {"GET /caf%C3%A9.html HTTP/1.1\r\n\r\n", response("200 OK", "text/html; charset=utf-8", "accented")},
        {"GET /a%2ejs HTTP/1.1\r\n\r\n", aJs},
        {"GET /a+js HTTP/1.1\r\n\r\n", notFound},
        // traversal, plain and encoded, to a file beside the root and to a sibling root
        {"GET /../secret.txt HTTP/1.1\r\n\r\n", notFound},
        {"GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n", notFound},
        {"GET /%2E%2E%2Fsecret.txt HTTP/1.1\r\n\r\n", notFound},
        {"GET /sub/../../secret.txt HTTP/1.1\r\n\r\n", notFound},
        {"GET /../live2/a.js HTTP/1.1\r\n\r\n", notFound},
        {"GET /sub/../a.js HTTP/1.1\r\n\r\n", aJs},
        {"GET /./a.js HTTP/1.1\r\n\r\n", aJs},
        // bytes, not std::filesystem: a second slash or a NUL never names another file
        {"GET //a.js HTTP/1.1\r\n\r\n", aJs},
        {"GET //etc/passwd HTTP/1.1\r\n\r\n", notFound},
        {"GET /a.js%00.png HTTP/1.1\r\n\r\n", notFound},
        {"GET /%00 HTTP/1.1\r\n\r\n", notFound},
        // folders and the root itself
        {"GET /sub/ HTTP/1.1\r\n\r\n", notFound},
        {"GET /sub HTTP/1.1\r\n\r\n", notFound},
        {"GET /. HTTP/1.1\r\n\r\n", notFound},
        {"GET /.. HTTP/1.1\r\n\r\n", notFound},
        {"GET /sub/inner.wasm HTTP/1.1\r\n\r\n", response("200 OK", "application/wasm", std::string("\0asm", 4))},
        // root order: live wins, the shipped copy fills in, a missing root is skipped
        {"GET /both.css HTTP/1.1\r\n\r\n", response("200 OK", "text/css", "body{}/*live*/")},
        {"GET /only.json HTTP/1.1\r\n\r\n", response("200 OK", "application/json", "{\"shipped\":true}")},
        {"GET /nowhere.js HTTP/1.1\r\n\r\n", notFound},
        // content types: table (case-insensitive), the MIME database, the default
        {"GET /LOGO.PNG HTTP/1.1\r\n\r\n", response("200 OK", "image/png", "\x89PNG fake")},
        {"GET /notes.txt HTTP/1.1\r\n\r\n", response("200 OK", "text/plain", "plain words")},
        {"GET /blob.xyzzyq HTTP/1.1\r\n\r\n", response("200 OK", "application/octet-stream", "unknown kind")},
        {"GET /README HTTP/1.1\r\n\r\n", response("200 OK", "application/octet-stream", "no extension")},
        // request line shapes
        {"\r\n\r\nGET /a.js HTTP/1.1\r\n\r\n", aJs},
        {"GET\r\n\r\n", index},
        {"GET", index},
        {"GET    /a.js     HTTP/1.1\r\n\r\n", aJs},
        {"GET /a.js HTTP/1.1\nHost: x\n\n", aJs},
        {"GET /a.js\rHTTP/1.1\r\n\r\n", notFound},
        // any method, with the full body
        {"HEAD /a.js HTTP/1.1\r\n\r\n", aJs},
        {"POST /a.js HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", aJs},
        {"BREW /a.js HTTP/1.1\r\n\r\n", aJs},
        // a body far past the one receive: the unread rest must not reset the answer away
        {"PUT /a.js HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + std::string(2 << 20, 'x'),
         aJs},
        // nothing to answer
        {"", nothing},
        {"\r\n\r\n\r\n", nothing},
        {"GET /\xff HTTP/1.1\r\n\r\n", nothing},
        {"GET /\xc0\xaf HTTP/1.1\r\n\r\n", nothing},
        {"GET /\xed\xa0\x80 HTTP/1.1\r\n\r\n", nothing},
        // streamed from the file rather than from memory
        {"GET /big.pck HTTP/1.1\r\n\r\n", response("200 OK", "application/octet-stream", big)},
    };

    for (const auto& c : cases) {
        const auto r = roundTrip(port, c.request);
        ASSERT_TRUE(r) << "refused: " << ::testing::PrintToString(c.request);
        EXPECT_TRUE(r->closedByServer) << ::testing::PrintToString(c.request);
        EXPECT_EQ(r->received.size(), c.expected.size()) << ::testing::PrintToString(c.request);
        EXPECT_TRUE(r->received == c.expected)
            << ::testing::PrintToString(c.request) << "\n got: "
            << ::testing::PrintToString(r->received.substr(0, 200));
    }
}

TEST_F(Requests, OnlyTheFirstRequestOnAConnectionIsAnswered) {
    const auto r = roundTrip(port, "GET /a.js HTTP/1.1\r\n\r\nGET /both.css HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->closedByServer);
    EXPECT_EQ(r->received, response("200 OK", "text/javascript", "let a = 1;"));
}

TEST_F(Requests, ASwapBetweenRequestsIsSeenByTheNextOne) {
    const auto live = dir.path() / "live";
    EXPECT_EQ(get(port, "/a.js"), response("200 OK", "text/javascript", "let a = 1;"));
    std::filesystem::rename(live, dir.path() / "old");
    writeFile(live / "a.js", "let a = 2;");
    EXPECT_EQ(get(port, "/a.js"), response("200 OK", "text/javascript", "let a = 2;"));
}

TEST_F(Requests, ManyConcurrentRequestsAreEachAnsweredWhole) {
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    const auto expected = response("200 OK", "application/octet-stream", big);
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] {
            for (int j = 0; j < 8; ++j)
                if (get(port, "/big.pck") == expected)
                    ++good;
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 16 * 8);
}

} // namespace
} // namespace vantorix::test
