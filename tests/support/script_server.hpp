// A tiny HTTP server on 127.0.0.1 whose every answer a test writes by hand, for what a real
// server will not do on request: trickle a body, answer any status, redirect to file://, or
// hold a request open. Each connection runs the script on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorix::test {

class ScriptServer {
  public:
    class Exchange {
      public:
        // The request head as received, up to and including the blank line.
        const std::string& request() const { return request_; }
        // Sends bytes as they are; false once the client has gone.
        bool send(std::string_view bytes);
        // Waits; false at once when the server is being stopped.
        bool pause(std::chrono::milliseconds duration);

      private:
        friend class ScriptServer;
        Exchange(ScriptServer& server, int fd) : server_(server), fd_(fd) {}
        ScriptServer& server_;
        int fd_;
        std::string request_;
    };
    using Script = std::function<void(Exchange&)>;

    explicit ScriptServer(Script script);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The request line of every request so far ("GET /x HTTP/1.1").
    std::vector<std::string> requestLines() const;
    // Waits until `count` requests have arrived, or the deadline passes.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const;

    // "HTTP/1.1 <status>" with Content-Length and Connection: close, then the body.
    static std::string response(std::string_view status, std::string_view body,
                                std::string_view extraHeaders = "");

  private:
    void acceptLoop();
    void serve(int fd);

    Script script_;
    int listener_ = -1;
    int wake_ = -1; // eventfd that ends the accept loop
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::string> requestLines_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace vantorix::test
