// Binding: the preferred port, the one fallback, loopback only, and rebinding after a relaunch.
#include "client.hpp"
#include "fixture.hpp"

#include "platform/unique_fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

namespace vantorix::test {
namespace {

using platform::UniqueFd;
using server::LocalServer;

// Listens on 127.0.0.1:port, optionally with SO_REUSEADDR; an invalid fd when the port is busy.
UniqueFd squat(std::uint16_t port, bool reuse) {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int on = reuse ? 1 : 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0)
        return {};
    return fd;
}

// Whether the kernel's table holds a listening socket on port, on any address.
bool listeningOn(std::uint16_t port) {
    std::ostringstream local;
    local << ":" << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << port << " ";
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream tcp(table);
        std::string line;
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            fields >> slot >> address >> remote >> state;
            if (state == "0A" && (address + " ").ends_with(local.str()))
                return true;
        }
    }
    return false;
}

// Collects posted calls so the test decides on which thread, and when, they run. The queue is
// shared with the poster it hands out: a server can drop its last reference on one of its own
// threads after the test let go of it, and may post until then.
class QueuePoster {
  public:
    LocalServer::Poster poster() {
        return [state = state_](std::function<void()> call) {
            std::lock_guard lock(state->mutex);
            state->calls.push_back(std::move(call));
            state->changed.notify_all();
        };
    }
    // Runs the posted calls on this thread once at least one arrived, or returns false.
    bool runPosted(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        std::deque<std::function<void()>> calls;
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->changed.wait_for(lock, deadline, [&] { return !state_->calls.empty(); }))
                return false;
            calls.swap(state_->calls);
        }
        for (auto& call : calls)
            call();
        return true;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> calls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Listener : public ::testing::Test {
  protected:
    void SetUp() override { writeFile(dir.path() / "index.html", "hello"); }
    std::shared_ptr<LocalServer> makeServer(LocalServer::Poster post = {}) {
        return std::make_shared<LocalServer>(std::vector<std::filesystem::path>{dir.path()},
                                             std::move(post));
    }
    std::string hello() const { return fileResponse("text/html; charset=utf-8", "hello"); }
    TempFolder dir;
};

TEST_F(Listener, PreferredPortIsReportedOnceThroughThePoster) {
    if (!squat(LocalServer::fixedPort, true))
        GTEST_SKIP() << "port " << LocalServer::fixedPort << " is in use on this machine";

    QueuePoster main;
    auto server = makeServer(main.poster());
    std::vector<std::pair<std::uint16_t, std::thread::id>> calls;
    server->start(
        [&](std::uint16_t port) { calls.emplace_back(port, std::this_thread::get_id()); });

    ASSERT_TRUE(main.runPosted());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, LocalServer::fixedPort);
    EXPECT_EQ(calls[0].second, std::this_thread::get_id());
    EXPECT_EQ(server->port(), LocalServer::fixedPort);
    EXPECT_EQ(get(LocalServer::fixedPort, "/"), hello());
    EXPECT_FALSE(main.runPosted(std::chrono::milliseconds(200))) << "ready reported twice";
}

TEST_F(Listener, ABusyPreferredPortFallsBackToASystemPort) {
    // SO_REUSEADDR on both sides still never lets two listeners share a port on Linux.
    for (const bool reuse : {false, true}) {
        const auto squatter = squat(LocalServer::fixedPort, reuse);
        // Without SO_REUSEADDR the squatter itself cannot bind while earlier connections on
        // the port linger in TIME_WAIT; then only the other row says anything.
        if (!squatter && !reuse)
            continue;
        ASSERT_TRUE(squatter) << "port " << LocalServer::fixedPort << " is held by another program";
        auto server = makeServer();
        const auto port = startAndWait(server, LocalServer::fixedPort);
        ASSERT_NE(port, 0) << "reuse=" << reuse;
        EXPECT_NE(port, LocalServer::fixedPort) << "reuse=" << reuse;
        EXPECT_EQ(server->port(), port);
        EXPECT_EQ(get(port, "/"), hello()) << "reuse=" << reuse;
    }
}

TEST_F(Listener, ARelaunchRebindsItsPortWhileOldConnectionsLinger) {
    std::uint16_t port = 0;
    {
        auto first = makeServer();
        port = startAndWait(first, 0);
        ASSERT_NE(port, 0);
        // The server closes first, so these connections sit in TIME_WAIT on its side.
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(get(port, "/"), hello());
    }
    // The last handler to let go of the first server destroys it on its own thread, a moment
    // later; a relaunch is a new process, which starts once the old one and its listener are gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (listeningOn(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(listeningOn(port)) << "the first server never closed its listener";
    auto second = makeServer();
    EXPECT_EQ(startAndWait(second, port), port);
    EXPECT_EQ(get(port, "/"), hello());
}

TEST_F(Listener, ListensOnLoopbackOnly) {
    auto server = makeServer();
    const auto port = startAndWait(server, 0);
    ASSERT_NE(port, 0);

    // Bound to 127.0.0.1 itself, not to every address: another loopback address is refused.
    EXPECT_FALSE(roundTrip(port, "GET / HTTP/1.1\r\n\r\n", "127.0.0.2"));
    EXPECT_TRUE(roundTrip(port, "GET / HTTP/1.1\r\n\r\n", "127.0.0.1"));

    // The kernel's table agrees: the listening socket's local address is 127.0.0.1.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::ostringstream wanted;
    wanted << "0100007F:" << std::uppercase << std::hex << std::setw(4) << std::setfill('0')
           << port;
    int listening = 0;
    while (std::getline(tcp, line))
        if (line.find(" 0A ") != std::string::npos &&
            line.find(":" + wanted.str().substr(9)) != std::string::npos) {
            ++listening;
            EXPECT_NE(line.find(wanted.str()), std::string::npos) << line;
        }
    EXPECT_EQ(listening, 1);
    std::ifstream tcp6("/proc/net/tcp6");
    while (std::getline(tcp6, line))
        EXPECT_EQ(
            line.find(":" + wanted.str().substr(9) + " 00000000000000000000000000000000:0000 0A"),
            std::string::npos)
            << line;
}

TEST_F(Listener, PortZeroBindsASystemPort) {
    auto server = makeServer();
    const auto port = startAndWait(server, 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(get(port, "/"), hello());
}

// Records, as it is destroyed, whether it had ever bound a port. Its destructor runs before
// LocalServer's, while the server is still whole, and only after every handler let go of it.
class WatchedServer : public LocalServer {
  public:
    enum class Fate { alive, destroyedUnbound, destroyedBound };

    WatchedServer(std::vector<std::filesystem::path> roots, Poster post,
                  std::shared_ptr<std::atomic<Fate>> fate)
        : LocalServer(std::move(roots), std::move(post)), fate_(std::move(fate)) {}
    ~WatchedServer() { fate_->store(port() != 0 ? Fate::destroyedBound : Fate::destroyedUnbound); }

  private:
    std::shared_ptr<std::atomic<Fate>> fate_;
};

TEST_F(Listener, CreatingAndDestroyingUnderLoadNeverCrashesOrCallsBack) {
    // A server dropped before it is ready must never call back, and one that did bind reports
    // its port exactly once; one dropped while serving must not crash or hang. Repeat to give
    // the races a chance.
    using Fate = WatchedServer::Fate;
    struct Round {
        std::shared_ptr<std::atomic<Fate>> fate = std::make_shared<std::atomic<Fate>>(Fate::alive);
        int calls = 0; // only touched on this thread, where the poster's calls run
    };
    QueuePoster main; // one queue for every round, so no call is lost when a round ends
    std::vector<Round> rounds;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && rounds.size() < 2000) {
        const auto i = rounds.size();
        rounds.emplace_back();
        auto server = std::make_shared<WatchedServer>(
            std::vector<std::filesystem::path>{dir.path()}, main.poster(), rounds[i].fate);
        server->start(0, [&rounds, i](std::uint16_t) { ++rounds[i].calls; });
        if (i % 2 == 0) {
            std::this_thread::yield();
            if (const auto port = server->port())
                roundTrip(port, "GET / HTTP/1.1\r\n\r\n");
        }
        server.reset();
    }

    // A server dropped by a handler of its own is destroyed on that thread, a little later.
    const auto destroyed = [&] {
        return std::ranges::none_of(rounds, [](const Round& r) { return *r.fate == Fate::alive; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!destroyed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(destroyed()) << "a dropped server was never destroyed";

    // A server posts its call before it can be destroyed; whatever comes later is a fault too,
    // so keep running calls until none has arrived for a while.
    while (main.runPosted(std::chrono::milliseconds(200))) {
    }

    std::size_t unbound = 0;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const bool bound = *rounds[i].fate == Fate::destroyedBound;
        unbound += bound ? 0 : 1;
        if (rounds[i].calls != (bound ? 1 : 0)) {
            ADD_FAILURE() << "round " << i << ": " << rounds[i].calls
                          << " calls from a server that " << (bound ? "had bound" : "never bound");
            break;
        }
    }
    EXPECT_GT(rounds.size(), 10u);
    // Without such rounds the check above proves nothing: a server that is kept alive until it
    // binds, after its owner let go, would go unnoticed.
    EXPECT_GT(unbound, 0u) << "no server was destroyed before binding, in " << rounds.size()
                           << " rounds";
}

} // namespace
} // namespace vantorix::test
