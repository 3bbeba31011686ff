// The request table: raw request bytes over a real socket, compared with the exact response.
#include "client.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <span>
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

struct Case {
    std::string request;
    std::string expected;
};

void expectAnswers(std::uint16_t port, std::span<const Case> cases) {
    for (const auto& c : cases) {
        const auto r = roundTrip(port, c.request);
        ASSERT_TRUE(r) << "refused: " << ::testing::PrintToString(c.request);
        EXPECT_TRUE(r->closedByServer) << ::testing::PrintToString(c.request);
        EXPECT_EQ(r->received.size(), c.expected.size()) << ::testing::PrintToString(c.request);
        EXPECT_TRUE(r->received == c.expected)
            << ::testing::PrintToString(c.request)
            << "\n got: " << ::testing::PrintToString(r->received.substr(0, 300));
    }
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
        writeFile(live / "digits.txt", digits);
        writeFile(live / "empty.js", "");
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
    const std::string digits = "0123456789abcdef";
    std::shared_ptr<LocalServer> server;
    std::uint16_t port = 0;
};

TEST_F(Requests, AnswersEachRequestWithTheExactBytes) {
    const std::string notFound = response("404 Not Found", "text/plain", "not found");
    const std::string index = fileResponse("text/html; charset=utf-8", "<h1>live</h1>");
    const std::string aJs = fileResponse("text/javascript", "let a = 1;");
    const std::string nothing; // closed without a byte

    const Case cases[] = {
        // the default file, from the first root that has it
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", index},
        {"GET /index.html HTTP/1.1\r\n\r\n", index},
        // query cut off
        {"GET /a.js?v=3 HTTP/1.1\r\n\r\n", aJs},
        {"GET /?x=/../secret.txt HTTP/1.1\r\n\r\n", index},
        // percent escapes: valid, malformed (looked up undecoded), invalid UTF-8 once decoded
        {"GET /%61.js HTTP/1.1\r\n\r\n", aJs},
        {"GET /b%zz.js HTTP/1.1\r\n\r\n", fileResponse("text/javascript", "malformed escape")},
        {"GET /%ff.js HTTP/1.1\r\n\r\n", fileResponse("text/javascript", "not utf-8 once decoded")},
        {"GET /caf%C3%A9.html HTTP/1.1\r\n\r\n",
         fileResponse("text/html; charset=utf-8", "accented")},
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
        {"GET /sub/inner.wasm HTTP/1.1\r\n\r\n",
         fileResponse("application/wasm", std::string("\0asm", 4))},
        // root order: live wins, the shipped copy fills in, a missing root is skipped
        {"GET /both.css HTTP/1.1\r\n\r\n", fileResponse("text/css", "body{}/*live*/")},
        {"GET /only.json HTTP/1.1\r\n\r\n", fileResponse("application/json", "{\"shipped\":true}")},
        {"GET /nowhere.js HTTP/1.1\r\n\r\n", notFound},
        // content types: table (case-insensitive), the MIME database, the default
        {"GET /LOGO.PNG HTTP/1.1\r\n\r\n", fileResponse("image/png", "\x89PNG fake")},
        {"GET /notes.txt HTTP/1.1\r\n\r\n", fileResponse("text/plain", "plain words")},
        {"GET /blob.xyzzyq HTTP/1.1\r\n\r\n",
         fileResponse("application/octet-stream", "unknown kind")},
        {"GET /README HTTP/1.1\r\n\r\n", fileResponse("application/octet-stream", "no extension")},
        // request line shapes
        {"\r\n\r\nGET /a.js HTTP/1.1\r\n\r\n", aJs},
        {"GET\r\n\r\n", index},
        {"GET", index},
        {"GET    /a.js     HTTP/1.1\r\n\r\n", aJs},
        {"GET /a.js HTTP/1.1\nHost: x\n\n", aJs},
        {"GET /a.js\rHTTP/1.1\r\n\r\n", notFound},
        // any method but HEAD, with the full body
        {"HEAD /a.js HTTP/1.1\r\n\r\n", headerOnly(aJs)},
        {"POST /a.js HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", aJs},
        {"BREW /a.js HTTP/1.1\r\n\r\n", aJs},
        // a body far past the one receive: the unread rest must not reset the answer away
        {"PUT /a.js HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + std::string(2 << 20, 'x'), aJs},
        {"GET /a.js HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + std::string(2 << 20, 'x'), aJs},
        // nothing to answer
        {"", nothing},
        {"\r\n\r\n\r\n", nothing},
        {"GET /\xff HTTP/1.1\r\n\r\n", nothing},
        {"GET /\xc0\xaf HTTP/1.1\r\n\r\n", nothing},
        {"GET /\xed\xa0\x80 HTTP/1.1\r\n\r\n", nothing},
        // streamed from the file rather than from memory
        {"GET /big.pck HTTP/1.1\r\n\r\n", fileResponse("application/octet-stream", big)},
    };

    expectAnswers(port, cases);
}

TEST_F(Requests, AnswersRangesAndHeadWithTheExactBytes) {
    const auto ask = [](std::string_view target, std::string_view fields) {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
               std::string(fields) + "\r\n";
    };
    const auto digitsWith = [&](std::string_view range) {
        return ask("/digits.txt", "Range: " + std::string(range) + "\r\n");
    };
    const auto part = [](std::string_view type, const std::string& file, std::uint64_t first,
                         std::uint64_t last) {
        return response("206 Partial Content", type, file.substr(first, last - first + 1),
                        "Content-Range: bytes " + std::to_string(first) + "-" +
                            std::to_string(last) + "/" + std::to_string(file.size()) +
                            "\r\nAccept-Ranges: bytes\r\n");
    };
    const auto digitsPart = [&](std::uint64_t first, std::uint64_t last) {
        return part("text/plain", digits, first, last);
    };
    const auto unsatisfiable = [](std::uint64_t length) {
        return response("416 Range Not Satisfiable", "text/plain", "",
                        "Content-Range: bytes */" + std::to_string(length) + "\r\n");
    };
    const std::string whole = fileResponse("text/plain", digits);
    const std::string notFound = response("404 Not Found", "text/plain", "not found");

    const Case cases[] = {
        // one range: first-last, first-, -suffix
        {digitsWith("bytes=0-3"), digitsPart(0, 3)},
        {digitsWith("bytes=4-"), digitsPart(4, 15)},
        {digitsWith("bytes=-5"), digitsPart(11, 15)},
        {digitsWith("bytes=15-15"), digitsPart(15, 15)},
        {digitsWith("bytes=0-"), digitsPart(0, 15)},
        // a last byte beyond the end is the end; a suffix longer than the file is all of it
        {digitsWith("bytes=10-99"), digitsPart(10, 15)},
        {digitsWith("bytes=3-99999999999999999999999"), digitsPart(3, 15)},
        {digitsWith("bytes=-16"), digitsPart(0, 15)},
        {digitsWith("bytes=-100"), digitsPart(0, 15)},
        // starting at or past the end, or an empty suffix: nothing to send
        {digitsWith("bytes=16-"), unsatisfiable(16)},
        {digitsWith("bytes=16-20"), unsatisfiable(16)},
        {digitsWith("bytes=99999999999999999999999-"), unsatisfiable(16)},
        {digitsWith("bytes=-0"), unsatisfiable(16)},
        {ask("/empty.js", "Range: bytes=0-\r\n"), unsatisfiable(0)},
        {ask("/empty.js", "Range: bytes=-5\r\n"), fileResponse("text/javascript", "")},
        // several ranges, or anything malformed: the whole file
        {digitsWith("bytes=0-1,4-5"), whole},
        {digitsWith("bytes=0-1, 20-"), whole},
        {digitsWith("bytes=5-2"), whole},
        {digitsWith("bytes=a-b"), whole},
        {digitsWith("bytes=0-1-2"), whole},
        {digitsWith("bytes=-"), whole},
        {digitsWith("bytes=+1-2"), whole},
        {digitsWith("bytes="), whole},
        {digitsWith("bytes 0-3"), whole},
        {digitsWith("bytes = 0-3"), whole},
        {digitsWith("lines=0-3"), whole},
        // empty list elements count for nothing; the unit and the field name ignore case
        {digitsWith("bytes=,0-3,"), digitsPart(0, 3)},
        {digitsWith("BYTES=0-3"), digitsPart(0, 3)},
        {ask("/digits.txt", "range: bytes=0-3\r\n"), digitsPart(0, 3)},
        {ask("/digits.txt", "RANGE:bytes=0-3\r\n"), digitsPart(0, 3)},
        {ask("/digits.txt", "rAnGe: \t bytes=0-3 \t\r\n"), digitsPart(0, 3)},
        // not the Range field: another name, a field after the head, one cut off by the end
        // of the request, two of them, or one continued on the next line
        {ask("/digits.txt", "X-Range: bytes=0-3\r\n"), whole},
        {ask("/digits.txt", "Range : bytes=0-3\r\n"), whole},
        {ask("/digits.txt", "") + "Range: bytes=0-3\r\n", whole},
        {"GET /digits.txt HTTP/1.1\r\nRange: bytes=0-3", whole},
        {ask("/digits.txt", "Range: bytes=0-3\r\nRange: bytes=0-3\r\n"), whole},
        {ask("/digits.txt", "Range: bytes=0-3,\r\n 5-6\r\n"), whole},
        // only GET and HEAD take a range; other methods are answered whole, as always
        {"POST /digits.txt HTTP/1.1\r\nRange: bytes=0-3\r\nContent-Length: 2\r\n\r\nhi", whole},
        {"get /digits.txt HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n", whole},
        // no file, no range
        {ask("/nowhere.txt", "Range: bytes=0-3\r\n"), notFound},
        // HEAD: the same status and fields as GET, no body
        {"HEAD /digits.txt HTTP/1.1\r\n\r\n", headerOnly(whole)},
        {"HEAD /digits.txt HTTP/1.1\r\nRange: bytes=4-\r\n\r\n", headerOnly(digitsPart(4, 15))},
        {"HEAD /digits.txt HTTP/1.1\r\nRange: bytes=16-\r\n\r\n", unsatisfiable(16)},
        {"HEAD /nowhere.txt HTTP/1.1\r\n\r\n", headerOnly(notFound)},
        {"HEAD /big.pck HTTP/1.1\r\n\r\n",
         headerOnly(fileResponse("application/octet-stream", big))},
        // ranges of a file large enough to be streamed with sendfile, from its middle
        {ask("/big.pck", "Range: bytes=100000-250000\r\n"),
         part("application/octet-stream", big, 100000, 250000)},
        {ask("/big.pck", "Range: bytes=-70000\r\n"),
         part("application/octet-stream", big, big.size() - 70000, big.size() - 1)},
        {ask("/big.pck", "Range: bytes=7-\r\n"),
         part("application/octet-stream", big, 7, big.size() - 1)},
        // and one small enough to go in one write with the header, from its middle too
        {ask("/big.pck", "Range: bytes=200000-200999\r\n"),
         part("application/octet-stream", big, 200000, 200999)},
    };
    expectAnswers(port, cases);
}

TEST_F(Requests, WithIsolationOnEveryAnswerCarriesTheIsolationFields) {
    const auto& roots = server->roots();
    auto isolating = std::make_shared<LocalServer>(
        std::vector<std::filesystem::path>(roots.begin(), roots.end()), LocalServer::Poster{},
        server::ServerOptions{.crossOriginIsolation = true});
    const auto isolatingPort = startAndWait(isolating, 0);
    ASSERT_NE(isolatingPort, 0);

    const std::string whole = fileResponse("text/plain", digits);
    const std::string part = response("206 Partial Content", "text/plain", "23",
                                      "Content-Range: bytes 2-3/16\r\nAccept-Ranges: bytes\r\n");
    const std::string unsatisfiable =
        response("416 Range Not Satisfiable", "text/plain", "", "Content-Range: bytes */16\r\n");
    const std::string notFound = response("404 Not Found", "text/plain", "not found");
    const std::string big200 = fileResponse("application/octet-stream", big);
    struct Ask {
        std::string request;
        std::string plain; // what the server without isolation sends
    };
    const Ask asks[] = {
        {"GET /digits.txt HTTP/1.1\r\n\r\n", whole},
        {"GET /digits.txt HTTP/1.1\r\nRange: bytes=2-3\r\n\r\n", part},
        {"GET /digits.txt HTTP/1.1\r\nRange: bytes=16-\r\n\r\n", unsatisfiable},
        {"GET /nowhere HTTP/1.1\r\n\r\n", notFound},
        {"HEAD /nowhere HTTP/1.1\r\n\r\n", headerOnly(notFound)},
        {"GET /big.pck HTTP/1.1\r\n\r\n", big200},
    };
    std::vector<Case> plain, withIsolation;
    for (const auto& a : asks) {
        plain.push_back({a.request, a.plain});
        withIsolation.push_back({a.request, isolated(a.plain)});
    }
    expectAnswers(port, plain);
    expectAnswers(isolatingPort, withIsolation);
}

// A build that serves pre-compressed files answers X.br and X.gz with the type of X and the
// encoding; ranges are of the compressed bytes. Off, those files are served as themselves.
TEST_F(Requests, PrecompressedFilesCarryTheirEncodingAndTheTypeOfWhatTheyHold) {
    const auto live = dir.path() / "packed";
    writeFile(live / "Build" / "game.wasm.br", "brotli bytes");
    writeFile(live / "Build" / "data.json.gz", "gzip bytes");
    writeFile(live / ".gz", "a name that is the ending alone");
    auto packed = std::make_shared<LocalServer>(std::vector<std::filesystem::path>{live},
                                                LocalServer::Poster{},
                                                server::ServerOptions{.precompressed = true});
    auto plain = std::make_shared<LocalServer>(std::vector<std::filesystem::path>{live});
    const auto packedPort = startAndWait(packed, 0);
    const auto plainPort = startAndWait(plain, 0);
    ASSERT_NE(packedPort, 0);
    ASSERT_NE(plainPort, 0);

    const Case cases[] = {
        {"GET /Build/game.wasm.br HTTP/1.1\r\n\r\n",
         response("200 OK", "application/wasm", "brotli bytes",
                  "Accept-Ranges: bytes\r\nContent-Encoding: br\r\n")},
        {"GET /Build/data.json.gz HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n",
         response("206 Partial Content", "application/json", "gzip",
                  "Content-Range: bytes 0-3/10\r\nAccept-Ranges: bytes\r\n"
                  "Content-Encoding: gzip\r\n")},
        {"GET /.gz HTTP/1.1\r\n\r\n",
         fileResponse("application/octet-stream", "a name that is the ending alone")}};
    expectAnswers(packedPort, cases);
    const auto asItself = get(plainPort, "/Build/game.wasm.br");
    EXPECT_EQ(asItself.find("Content-Encoding"), std::string::npos) << asItself;
    EXPECT_EQ(asItself.find("application/wasm"), std::string::npos) << asItself;
}

TEST_F(Requests, AHostThatIsNotThisMachineGetsTheNotFoundAnswer) {
    // A page elsewhere that points its own name at 127.0.0.1 (DNS rebinding) sends that name.
    const std::string notFound = response("404 Not Found", "text/plain", "not found");
    const std::string aJs = fileResponse("text/javascript", "let a = 1;");
    const auto with = [](std::string_view fields) {
        return "GET /a.js HTTP/1.1\r\n" + std::string(fields) + "\r\n";
    };
    const Case cases[] = {
        // this machine's loopback, with or without a port, the name in any case
        {with("Host: 127.0.0.1\r\n"), aJs},
        {with("Host: 127.0.0.1:47319\r\n"), aJs},
        {with("Host: localhost\r\n"), aJs},
        {with("Host: LocalHost:8080\r\n"), aJs},
        {with("host:\t[::1]:1 \r\n"), aJs},
        {with("HOST: [::1]\r\n"), aJs},
        // no Host at all, as before
        {with("User-Agent: test\r\n"), aJs},
        {with(""), aJs},
        // any other name, even one that leads here, and other spellings of loopback
        {with("Host: evil.example\r\n"), notFound},
        {with("Host: evil.example:47319\r\n"), notFound},
        {with("Host: 127.0.0.1.evil.example\r\n"), notFound},
        {with("Host: localhost.evil.example\r\n"), notFound},
        {with("Host: evil.localhost\r\n"), notFound},
        {with("Host: localhost.\r\n"), notFound},
        {with("Host: 127.0.0.2\r\n"), notFound},
        {with("Host: 127.1\r\n"), notFound},
        {with("Host: 0.0.0.0\r\n"), notFound},
        {with("Host: ::1\r\n"), notFound},
        {with("Host: [::ffff:127.0.0.1]\r\n"), notFound},
        {with("Host: \r\n"), notFound},
        {with("Host: localhost:\r\n"), notFound},
        {with("Host: localhost:http\r\n"), notFound},
        {with("Host: localhost:123456\r\n"), notFound},
        {with("Host: localhost evil.example\r\n"), notFound},
        {with("Host: user@localhost\r\n"), notFound},
        // a local name that cannot be read whole: twice, continued, or cut off by the end
        {with("Host: localhost\r\nHost: localhost\r\n"), notFound},
        {with("Host: localhost\r\nhost: evil.example\r\n"), notFound},
        {with("Host: localhost\r\n .evil.example\r\n"), notFound},
        {"GET /a.js HTTP/1.1\r\nHost: localhost", notFound},
        // every kind of answer becomes the one 404: HEAD, a range, a streamed file, a miss
        {"HEAD /a.js HTTP/1.1\r\nHost: evil.example\r\n\r\n", headerOnly(notFound)},
        {"GET /digits.txt HTTP/1.1\r\nHost: evil.example\r\nRange: bytes=0-3\r\n\r\n", notFound},
        {"GET /big.pck HTTP/1.1\r\nHost: evil.example\r\n\r\n", notFound},
        {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", notFound},
        {"GET /nowhere.js HTTP/1.1\r\nHost: evil.example\r\n\r\n", notFound},
        // what is closed without an answer still is
        {"GET /\xff HTTP/1.1\r\nHost: evil.example\r\n\r\n", ""},
        {"\r\n\r\n", ""},
    };
    expectAnswers(port, cases);
}

TEST_F(Requests, ALinkIsFollowedOnlyWhileItStaysInItsRoot) {
    namespace fs = std::filesystem;
    const auto live = dir.path() / "live";
    writeFile(dir.path() / "shipped" / "shadow.json", "{\"shipped\":1}");
    const std::pair<fs::path, fs::path> links[] = {
        {"passwd", "/etc/passwd"},
        {"etc", "/etc"},
        {"up.txt", "../secret.txt"},
        {"sub/deep.txt", "../../secret.txt"},
        {"outside.txt", dir.path() / "secret.txt"},
        {"sibling", "../live2"},
        {"shadow.json", "/etc/passwd"},
        {"alias.js", "a.js"},
        {"sub/up.js", "../a.js"},
        {"absolute.js", live / "a.js"},
        {"folder", "sub"},
        {"chain.js", "alias.js"},
        {"self", "."},
        {"loop", "loop"},
        {"dangling.js", "nowhere.js"},
    };
    for (const auto& [name, target] : links)
        fs::create_symlink(target, live / name);

    const std::string notFound = response("404 Not Found", "text/plain", "not found");
    const std::string aJs = fileResponse("text/javascript", "let a = 1;");
    const auto ask = [](std::string_view target) {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    };
    const Case cases[] = {
        // out of the root: a system file, a folder, a file beside the root, a sibling root
        {ask("/passwd"), notFound},
        {ask("/etc/passwd"), notFound},
        {ask("/etc/hostname"), notFound},
        {ask("/up.txt"), notFound},
        {ask("/sub/deep.txt"), notFound},
        {ask("/outside.txt"), notFound},
        {ask("/sibling/a.js"), notFound},
        {"HEAD /passwd HTTP/1.1\r\n\r\n", headerOnly(notFound)},
        {"GET /passwd HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n", notFound},
        // such a link counts as missing from the live folder: the shipped copy answers
        {ask("/shadow.json"), fileResponse("application/json", "{\"shipped\":1}")},
        // inside the root, relative or absolute, to a file or a folder: served as today
        {ask("/alias.js"), aJs},
        {ask("/sub/up.js"), aJs},
        {ask("/absolute.js"), aJs},
        {ask("/chain.js"), aJs},
        {ask("/self/self/a.js"), aJs},
        {ask("/folder/inner.wasm"), fileResponse("application/wasm", std::string("\0asm", 4))},
        // nothing to serve
        {ask("/folder"), notFound},
        {ask("/self"), notFound},
        {ask("/loop"), notFound},
        {ask("/dangling.js"), notFound},
    };
    expectAnswers(port, cases);
}

TEST_F(Requests, OnlyTheFirstRequestOnAConnectionIsAnswered) {
    const auto r = roundTrip(port, "GET /a.js HTTP/1.1\r\n\r\nGET /both.css HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->closedByServer);
    EXPECT_EQ(r->received, fileResponse("text/javascript", "let a = 1;"));
}

TEST_F(Requests, ASwapBetweenRequestsIsSeenByTheNextOne) {
    const auto live = dir.path() / "live";
    EXPECT_EQ(get(port, "/a.js"), fileResponse("text/javascript", "let a = 1;"));
    std::filesystem::rename(live, dir.path() / "old");
    writeFile(live / "a.js", "let a = 2;");
    EXPECT_EQ(get(port, "/a.js"), fileResponse("text/javascript", "let a = 2;"));
}

TEST_F(Requests, ManyConcurrentRequestsAreEachAnsweredWhole) {
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    const auto expected = fileResponse("application/octet-stream", big);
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
