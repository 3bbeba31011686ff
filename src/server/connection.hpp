// One accepted connection: its request's head read whole, one answer, then close. Every wait has
// a limit: for the whole head, for each bit of progress while the answer goes out, and for the
// linger after it.
//
// Most connections never wait: the head is there when the connection is taken and the answer
// fits the socket's buffer. They are served on the accepting thread with plain system calls, and
// never registered with the event loop. Only a connection that must wait gets its asio socket,
// its strand and its one watchdog timer.
#pragma once

#include "platform/unique_fd.hpp"
#include "server/server_options.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::server {

class LocalServer;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // `socket` is the accepted, non-blocking descriptor; `io` runs the waits, should there be
    // any. The server is held weakly: once it is gone, a request that arrives late is closed
    // without an answer. Its roots and reserve are read while a file is looked up.
    // `acceptPaused` says whether the server's accept loop waits for a descriptor, which this
    // one's close frees.
    Connection(platform::UniqueFd socket, asio::io_context::executor_type io,
               std::weak_ptr<LocalServer> server,
               std::shared_ptr<const std::atomic<bool>> acceptPaused, const ServerOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads and answers at once when it can, else waits. Called on a server thread, outside
    // any strand.
    void start();

  private:
    using Clock = std::chrono::steady_clock;
    // What the connection waits for, each with its own limit.
    enum class Phase { request, answer, linger };

    void receive();
    void waitReadable();
    void answer(std::string_view head, bool drained);
    void notFound(bool withBody);
    void refuseHead();
    void sendFile(std::string header, platform::UniqueFd file, std::uint64_t first,
                  std::uint64_t size);
    void send();
    void waitWritable();
    void close();
    void closeNow();
    void drain();
    void reset();
    bool isolate() const { return options_.crossOriginIsolation; }
    int fd() { return socket_ ? socket_->native_handle() : fd_.get(); }
    // The first wait: hands the descriptor to an asio socket on a strand of its own, then runs
    // `step` on that strand, where every later step runs too.
    void becomeWaitable(void (Connection::*step)());

    void begin(Phase phase);
    Clock::duration limit() const;
    void watch();
    void onWatch();
    void stopWatching();

    platform::UniqueFd fd_;                       // the socket, until the first wait
    std::optional<asio::ip::tcp::socket> socket_; // the socket, from the first wait on
    asio::io_context::executor_type io_;
    std::weak_ptr<LocalServer> server_;
    std::shared_ptr<const std::atomic<bool>> acceptPaused_;
    ServerOptions options_;
    std::string head_; // the head so far, kept only while it comes in more than one receive
    bool mayHaveUnread_ = true; // request bytes may be waiting unread (see close())
    std::string buffer_;        // what goes out before the file: the header, or the whole answer
    std::size_t sent_ = 0;
    platform::UniqueFd file_;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_ = 0;

    Phase phase_ = Phase::request;
    Clock::time_point progress_; // the phase's start, or its latest progress
    std::optional<asio::steady_timer> watchdog_;
    bool watching_ = false; // a wait of the watchdog is pending
};

} // namespace vantorix::server
