// A tiny HTTP server on 127.0.0.1 whose every answer a test writes by hand, for what a real
// server will not do on request: trickle a body, answer any status, redirect to file://, or
// hold a request open. Each connection runs the script on a thread of its own. It also counts
// how many requests wait for their answer at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
        // The request target: "/x" of "GET /x HTTP/1.1".
        std::string target() const;
        // Sends bytes as they are; false once the client has gone. The first call ends the
        // wait that openRequests counts.
        bool send(std::string_view bytes);
        // Waits; false at once when the server is being stopped.
        bool pause(std::chrono::milliseconds duration);

      private:
        friend class ScriptServer;
        Exchange(ScriptServer& server, int fd) : server_(server), fd_(fd) {}
        ScriptServer& server_;
        int fd_;
        std::string request_;
        bool answered_ = false;
    };
    using Script = std::function<void(Exchange&)>;

    // A canned answer to one request target: `bytes` sent as they are, after `delay`.
    struct Answer {
        std::string bytes;
        std::chrono::milliseconds delay{0};
    };
    // A script that answers each target from `answers`, and any other with 404.
    static Script answering(std::map<std::string, Answer> answers);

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
    // Requests whose head has arrived and whose answer has not begun. A client cannot have
    // seen any answer to them yet, so it cannot have started another request because of
    // one of them finishing.
    std::size_t openRequests() const;
    // The most that were open at any one moment so far.
    std::size_t peakOpenRequests() const;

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
    std::size_t open_ = 0;
    std::size_t peakOpen_ = 0;
    std::vector<std::string> requestLines_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace vantorix::test
