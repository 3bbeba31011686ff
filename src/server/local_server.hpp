// The loopback HTTP server through which the web view loads the game. It answers each
// connection with one file looked up in an ordered list of roots, then closes it.
//
// A program that runs one must ignore SIGPIPE first (at the top of main): large files go out
// with sendfile, which has no MSG_NOSIGNAL, and a peer that hangs up mid-body would otherwise
// end the process.
#pragma once

#include "platform/unique_fd.hpp"
#include "server/descriptor_reserve.hpp"
#include "server/io_pool.hpp"
#include "server/server_options.hpp"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorix::server {

class LocalServer : public std::enable_shared_from_this<LocalServer> {
  public:
    // Runs a callable on the caller's thread of choice; the launcher passes its main-loop poster.
    using Poster = std::function<void(std::function<void()>)>;
    using Ready = std::function<void(std::uint16_t)>;

    static constexpr std::uint16_t fixedPort = 47319;

    // Binds nothing. Each root is made absolute and standardised. Without a poster, `ready`
    // runs on a server thread.
    explicit LocalServer(std::vector<std::filesystem::path> roots, Poster post = {},
                         ServerOptions options = {});
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // What to do when the port asked for cannot be had.
    enum class Fallback { systemPort, fail };
    using Failed = std::function<void(std::error_code)>;

    // Binds 127.0.0.1:port in the background. When that port cannot be had, falls back once to
    // a port the system picks, or with Fallback::fail posts `failed(error)` instead (when given).
    // `ready(port)` is posted once bound, or never when binding fails. Port 0 asks for any port
    // and has no fallback. Must be called on a server held by a shared_ptr.
    void start(std::uint16_t port, Ready ready, Fallback fallback = Fallback::systemPort,
               Failed failed = {});
    void start(Ready ready) { start(fixedPort, std::move(ready)); }

    // A port that could not be had, and why.
    struct Refusal {
        std::uint16_t port;
        std::error_code error;
    };
    using Started = std::function<void(std::uint16_t port, std::vector<Refusal> refused)>;

    // Binds the first of `ports` that can be had, in order, else a port the system picks. Posts
    // `started` with the port bound and the ports tried before it, or never when not even the
    // system has a port to give.
    void start(std::vector<std::uint16_t> ports, Started started);

    std::uint16_t port() const { return port_.load(std::memory_order_acquire); }
    const std::vector<std::string>& roots() const { return roots_; }

  private:
    friend class Connection;

    void launch(std::vector<std::uint16_t> ports, Started started, Failed failed);
    void bind(const std::vector<std::uint16_t>& ports, const Started& started,
              const Failed& failed);
    std::optional<asio::ip::tcp::acceptor> listen(std::uint16_t port, std::error_code& ec);
    void post(std::function<void()> call) const;
    void accept();
    // Out of descriptors: accepting waits until a connection closes, or a while at most, since
    // other parts of the process may free descriptors too.
    void pauseAccepting();
    // Called as a connection closes while accepting is paused: the accept loop goes on at once.
    void descriptorFreed();
    void serve(platform::UniqueFd socket);

    std::vector<std::string> roots_;
    Poster post_;
    ServerOptions options_;
    DescriptorReserve reserve_;
    IoPool pool_;
    std::optional<asio::ip::tcp::acceptor> listener_;
    std::atomic<std::uint16_t> port_{0};
    // Set while the accept loop waits for a free descriptor; whoever clears it resumes the loop,
    // so there is never more than one. Shared with each connection, which reads it as it closes
    // without taking hold of the server: a connection that did would keep the server, and its
    // port, alive a moment after its owner let go.
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace vantorix::server
