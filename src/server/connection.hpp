// One accepted connection: one receive, one answer, then close.
#pragma once

#include "platform/unique_fd.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorix::server {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `roots` are the folders to look in, in order. They are held weakly: once the server that
    // owns them is gone, a request that arrives late is closed without an answer.
    // `isolate` adds the cross-origin isolation fields to every answer.
    Connection(asio::ip::tcp::socket socket, std::weak_ptr<const std::vector<std::string>> roots,
               bool isolate);
    void start();

private:
    void receive();
    void answer(const std::vector<std::string>& roots, const char* data, std::size_t size);
    void sendFile(std::string header, platform::UniqueFd file, std::uint64_t first,
                  std::uint64_t size);
    void sendBody();
    void writeBufferThenClose();
    void close();
    void drain();

    asio::ip::tcp::socket socket_;
    std::weak_ptr<const std::vector<std::string>> roots_;
    bool isolate_;
    platform::UniqueFd file_;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_ = 0;
    std::string buffer_;
    std::unique_ptr<asio::steady_timer> lingerTimer_;
};

} // namespace vantorix::server
