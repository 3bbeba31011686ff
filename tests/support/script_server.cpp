/*
 * Serves each accepted connection on its own thread: the request head is read, its first line is
 * recorded, and the script decides what is sent. One mutex guards the counters, the recorded lines
 * and the stop flag, and one condition variable announces both new requests and the stop. The
 * accept loop blocks in poll, so it is woken through an eventfd instead. Destruction raises the
 * stop flag, ends the accept loop, then joins the connection threads before closing the
 * descriptors they depend on.
 */
#include "script_server.hpp"
#include "loopback_listener.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorix::test {

using namespace std::chrono_literals;

ScriptServer::ScriptServer(Script script) : script_(std::move(script)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0)
        throw std::runtime_error("script server cannot listen");
    const auto listener = listenOnLoopback(128, "script server");
    listener_ = listener.fd;
    port_ = listener.port;
    // Started last, because the loop reads both descriptors as soon as it runs.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
    {
        // Set under the mutex, so that a pause() between testing the flag and going to sleep
        // cannot miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    acceptor_.join();
    // No new connection thread can start now; the running ones see stopping_ in pause().
    for (auto& connection : connections_)
        connection.join();
    ::close(listener_);
    ::close(wake_);
}

std::string ScriptServer::response(std::string_view status, std::string_view body,
                                   std::string_view extraHeaders) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "Connection: close\r\n\r\n" + std::string(body);
}

ScriptServer::Script ScriptServer::answering(std::map<std::string, Answer> answers) {
    // The closure owns the map, and connection threads may call it at the same time; they only
    // look things up in it.
    return [answers = std::move(answers)](Exchange& exchange) {
        const auto found = answers.find(exchange.target());
        if (found == answers.end()) {
            exchange.send(response("404 Not Found", ""));
            return;
        }
        if (exchange.pause(found->second.delay))
            exchange.send(found->second.bytes);
    };
}

std::size_t ScriptServer::openRequests() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t ScriptServer::peakOpenRequests() const {
    std::lock_guard lock(mutex_);
    return peakOpen_;
}

std::vector<std::string> ScriptServer::requestLines() const {
    std::lock_guard lock(mutex_);
    return requestLines_;
}

bool ScriptServer::waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return requestLines_.size() >= count; });
}

void ScriptServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Looked at before the listener, so a connection still queued at the stop is not accepted.
        // The eventfd is never read, so it stays readable.
        if (fds[1].revents)
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptServer::serve(int fd) {
    Exchange exchange(*this, fd);
    // Read the request head; a client that sends nothing for 5 s is dropped.
    char buffer[4096];
    // The 5 s apply to each wait, not to the whole head. A head cut short still goes on to be
    // counted and given to the script.
    while (exchange.request_.find("\r\n\r\n") == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        exchange.request_.append(buffer, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        // Without a line end, find gives npos and the whole text is kept; a client that sent
        // nothing adds an empty line.
        requestLines_.push_back(exchange.request_.substr(0, exchange.request_.find("\r\n")));
        // Raises the count first and then compares: with 2 open and a peak of 2, both become 3.
        peakOpen_ = std::max(peakOpen_, ++open_);
    }
    changed_.notify_all();
    script_(exchange);
    // A script that returned without sending has not lowered the count, so it is done here;
    // `answered_` keeps it to once per request.
    if (!exchange.answered_) {
        std::lock_guard lock(mutex_);
        --open_;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

std::string ScriptServer::Exchange::target() const {
    const auto start = request_.find(' ');
    if (start == std::string::npos)
        return "";
    // For "GET /x HTTP/1.1", start is 3 and end is 6, so 2 characters from index 4 give "/x".
    const auto end = request_.find_first_of(" \r", start + 1);
    return request_.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

bool ScriptServer::Exchange::send(std::string_view bytes) {
    if (!answered_) {
        // Counted as answered before the first byte leaves, so that the count never lags
        // behind what the client has seen.
        answered_ = true;
        std::lock_guard lock(server_.mutex_);
        --server_.open_;
    }
    while (!bytes.empty()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
        // into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ScriptServer::Exchange::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(server_.mutex_);
    // wait_for returns the predicate's value: false after the full duration, true on a stop. New
    // requests also notify, but the predicate sends the wait back to sleep.
    return !server_.changed_.wait_for(lock, duration, [&] { return server_.stopping_; });
}

} // namespace vantorix::test
