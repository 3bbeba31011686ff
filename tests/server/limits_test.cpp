// The limits on waiting: a connection that never sends is closed, an answer whose reader
// stopped is dropped, and neither limit cuts off a client that is only slow.
#include "client.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;
using server::LocalServer;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class Limits : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(dir / "root" / "a.js", "let a = 1;");
        std::mt19937 gen(7);
        big.resize(12 << 20);
        for (auto& c : big)
            c = static_cast<char>(gen());
        writeFile(dir / "root" / "big.pck", big);
        server = std::make_shared<LocalServer>(
            std::vector<std::filesystem::path>{dir / "root"}, LocalServer::Poster{},
            server::ServerOptions{.idleTimeout = idle, .sendTimeout = stall});
        port = startAndWait(server, 0);
        ASSERT_NE(port, 0);
    }

    static constexpr auto idle = 400ms;
    static constexpr auto stall = 500ms;
    TempFolder dir;
    std::string big;
    std::shared_ptr<LocalServer> server;
    std::uint16_t port = 0;
};

TEST_F(Limits, AConnectionThatSendsNothingIsClosedWithoutAnAnswer) {
    struct Case {
        std::optional<std::chrono::milliseconds> sendAfter; // nothing: never sends
        bool answered;
    };
    // Several at once, as an attacker holds them, and one that speaks before the limit.
    const Case cases[] = {{std::nullopt, false}, {std::nullopt, false}, {150ms, true}};
    std::vector<platform::UniqueFd> clients;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients.push_back(connectTo(port));
        ASSERT_TRUE(clients.back());
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].sendAfter)
            continue;
        std::this_thread::sleep_until(start + *cases[i].sendAfter);
        ASSERT_TRUE(sendAll(clients[i].get(), "GET /a.js HTTP/1.1\r\n\r\n"));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto got = readToEnd(clients[i].get(), 5000ms);
        EXPECT_TRUE(got.closedByServer) << "case " << i;
        if (cases[i].answered) {
            EXPECT_EQ(got.received, fileResponse("text/javascript", "let a = 1;")) << "case " << i;
        } else {
            EXPECT_EQ(got.received, "") << "case " << i;
            EXPECT_GE(since(start), idle - 50ms) << "case " << i << " was closed early";
        }
    }
    // The server still answers once they are gone.
    EXPECT_EQ(get(port, "/a.js"), fileResponse("text/javascript", "let a = 1;"));
}

TEST_F(Limits, AHeadThatNeverCompletesIsClosedAtTheIdleLimit) {
    // Bytes that keep coming do not stretch the limit: the whole head must be there within it.
    const std::string partial = "GET /a.js HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        std::string_view name;
        std::chrono::milliseconds trickle; // zero: all at once, then nothing
    };
    const Case cases[] = {{"stalled", 0ms}, {"trickling", 50ms}};
    for (const auto& c : cases) {
        const auto client = connectTo(port);
        ASSERT_TRUE(client);
        const auto start = Clock::now();
        Exchange got;
        if (c.trickle == 0ms) {
            ASSERT_TRUE(sendAll(client.get(), partial));
            got = readToEnd(client.get(), 5000ms);
        } else {
            // One byte at a time, and a look for the close between them, for as long as the
            // server keeps the connection (the head never ends: the bytes repeat). A write
            // refused by then shows the close as well.
            for (std::size_t i = 0; !got.closedByServer && since(start) < 5000ms; ++i) {
                if (!sendAll(client.get(), partial.substr(i % partial.size(), 1))) {
                    got.closedByServer = true;
                    break;
                }
                const auto part = readToEnd(client.get(), c.trickle);
                got.received += part.received;
                got.closedByServer = part.closedByServer;
            }
        }
        const auto closedAfter = since(start);
        EXPECT_TRUE(got.closedByServer) << c.name;
        EXPECT_EQ(got.received, "") << c.name;
        EXPECT_GE(closedAfter, idle - 50ms) << c.name << " was closed early";
        EXPECT_LT(closedAfter, idle + 2000ms) << c.name << " was kept past the limit";
    }
    EXPECT_EQ(get(port, "/a.js"), fileResponse("text/javascript", "let a = 1;"));
}

TEST_F(Limits, AnAnswerThatMakesNoProgressIsDroppedAndASlowOneIsNot) {
    const std::string whole = fileResponse("application/octet-stream", big);
    const std::string request = "GET /big.pck HTTP/1.1\r\n\r\n";

    // A reader that stops: once the buffers between are full, nothing moves for longer than the
    // limit, and the server gives up on it rather than hold the file and socket for good.
    const auto stopped = connectTo(port, 64 << 10);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(sendAll(stopped.get(), request));
    std::this_thread::sleep_for(stall * 4);
    const auto cut = readToEnd(stopped.get(), 10000ms);
    EXPECT_TRUE(cut.closedByServer);
    EXPECT_LT(cut.received.size(), whole.size());
    EXPECT_TRUE(whole.starts_with(cut.received)) << "the bytes that came are the file's";

    // A reader that takes far longer than the limit in all, but never stops for that long.
    const auto slow = connectTo(port, 64 << 10);
    ASSERT_TRUE(slow);
    const auto start = Clock::now();
    ASSERT_TRUE(sendAll(slow.get(), request));
    const auto got = readToEnd(slow.get(), 60000ms, 5ms);
    EXPECT_TRUE(got.closedByServer);
    EXPECT_TRUE(got.received == whole) << got.received.size() << " of " << whole.size() << " bytes";
    EXPECT_GT(since(start), stall) << "the reader was not slow enough to show anything";
}

} // namespace
} // namespace vantorix::test
