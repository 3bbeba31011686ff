// Reading a request's head whole: however its bytes are split over the connection's segments,
// the fields are read from all of it, and a head too large to read whole is refused.
#include "client.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace vantorix::test {
namespace {

using server::LocalServer;

class Head : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(dir / "root" / "a.js", "let a = 1;");
        writeFile(dir / "root" / "digits.txt", "0123456789abcdef");
        server = std::make_shared<LocalServer>(std::vector<std::filesystem::path>{dir / "root"});
        port = startAndWait(server, 0);
        ASSERT_NE(port, 0);
    }

    // Sends `first`, waits until the server has read it, then sends `second`; returns what the
    // server answered. The connection stays open for writing, so the server must see the end of
    // the head in the bytes themselves.
    Exchange inTwoWrites(std::string_view first, std::string_view second) {
        const auto fd = connectTo(port);
        EXPECT_TRUE(fd);
        if (!fd)
            return {};
        EXPECT_TRUE(sendAll(fd.get(), first));
        EXPECT_TRUE(waitUntilServerRead(fd.get()));
        // A server that answered the first write alone may have closed already: not an error
        // here, the answer says what went wrong.
        sendAll(fd.get(), second);
        return readToEnd(fd.get(), std::chrono::seconds(5));
    }

    TempFolder dir;
    std::shared_ptr<LocalServer> server;
    std::uint16_t port = 0;
    const std::string notFound = response("404 Not Found", "text/plain", "not found");
    const std::string aJs = fileResponse("text/javascript", "let a = 1;");
    const std::string tooLarge = response("431 Request Header Fields Too Large", "text/plain", "");
};

TEST_F(Head, TheFieldsAreReadWhereverTheHeadIsSplit) {
    const std::string part = response("206 Partial Content", "text/plain", "4567",
                                      "Content-Range: bytes 4-7/16\r\nAccept-Ranges: bytes\r\n");
    const std::pair<std::string, std::string> requests[] = {
        // a page elsewhere whose Host comes in a later segment than the request line
        {"GET /a.js HTTP/1.1\r\nUser-Agent: test\r\nHost: evil.example\r\n\r\n", notFound},
        // a local Host and a range, each read whole
        {"GET /digits.txt HTTP/1.1\r\nHost: localhost:47319\r\nRange: bytes=4-7\r\n\r\n", part},
        {"GET /a.js HTTP/1.1\nHost: evil.example\n\n", aJs}, // bare LF lines, never read
        // the launcher's web view, which uses the server as its proxy: the absolute form names
        // the host, and the Host field does not override it
        {"GET http://game.localhost/a.js HTTP/1.1\r\nHost: game.localhost\r\n\r\n", aJs},
        {"GET http://GAME.localhost:80/digits.txt HTTP/1.1\r\nHost: evil.example\r\n"
         "Range: bytes=4-7\r\n\r\n",
         part},
        {"GET http://evil.example/a.js HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        // another server of this machine, asked through the proxy: not this one's to answer
        {"GET http://localhost:3000/a.js HTTP/1.1\r\nHost: localhost:3000\r\n\r\n", notFound},
        {"GET http://game.localhost.evil.example/a.js HTTP/1.1\r\nHost: game.localhost\r\n\r\n",
         notFound},
    };
    for (const auto& [request, expected] : requests) {
        // The Host line alone in the second write, then a split at every byte.
        const auto host = request.find("Host");
        const auto whole = inTwoWrites(request.substr(0, host), request.substr(host));
        EXPECT_TRUE(whole.closedByServer);
        EXPECT_EQ(whole.received, expected) << ::testing::PrintToString(request);
        for (std::size_t cut = 1; cut < request.size(); ++cut) {
            const auto got = inTwoWrites(request.substr(0, cut), request.substr(cut));
            EXPECT_TRUE(got.closedByServer)
                << ::testing::PrintToString(request) << " cut at " << cut;
            ASSERT_EQ(got.received, expected)
                << ::testing::PrintToString(request) << " cut at " << cut;
        }
    }
}

TEST_F(Head, AHeadTooLargeToReadWholeIsRefused) {
    const auto with = [](std::string_view target, std::string_view fields) {
        return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(fields) + "\r\n";
    };
    const std::string query = "/a.js?" + std::string(70000, 'q');
    // A head of exactly the limit, blank line included, and one a byte longer.
    const auto sized = [&](std::size_t size, std::string_view host) {
        const auto head = with("/a.js", "Host: " + std::string(host) + "\r\nX-Pad: \r\n");
        auto out = with("/a.js", "Host: " + std::string(host) +
                                     "\r\nX-Pad: " + std::string(size - head.size(), 'p') + "\r\n");
        EXPECT_EQ(out.size(), size);
        return out;
    };
    std::string manyFields;
    for (int i = 0; i < 1000; ++i)
        manyFields += "X-Field-" + std::to_string(i) + ": value\r\n";
    const std::pair<std::string, std::string> cases[] = {
        // a long query pushes the Host out of the first receive
        {with(query, "Host: evil.example\r\n"), tooLarge},
        {with(query, "Host: 127.0.0.1\r\n"), tooLarge},
        {with(query, ""), tooLarge},
        // many fields, and one long field
        {with("/a.js", manyFields + "Host: evil.example\r\n"), tooLarge},
        {with("/a.js", "Cookie: " + std::string(20000, 'c') + "\r\n"), tooLarge},
        {"HEAD /a.js?" + std::string(20000, 'q') + " HTTP/1.1\r\n\r\n", tooLarge},
        // at the limit the head is read, and its Host with it
        {sized(16384, "127.0.0.1"), aJs},
        {sized(16384, "evil.example"), notFound},
        {sized(16385, "127.0.0.1"), tooLarge},
        // a body beyond a small head does not count
        {"POST /a.js HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'b'), aJs},
    };
    for (const auto& [request, expected] : cases) {
        const auto r = roundTrip(port, request);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->closedByServer) << ::testing::PrintToString(request.substr(0, 80));
        EXPECT_EQ(r->received, expected) << ::testing::PrintToString(request.substr(0, 80));
    }
}

} // namespace
} // namespace vantorix::test
