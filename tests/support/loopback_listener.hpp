// A listening TCP socket on 127.0.0.1 at a port the system picks, for the test servers.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorix::test {

struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};

// Throws, naming `who`, when the socket cannot be made; the caller owns the descriptor.
inline LoopbackListener listenOnLoopback(int backlog, const std::string& who) {
    LoopbackListener listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener.fd < 0 ||
        ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, backlog) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener.fd >= 0)
            ::close(listener.fd);
        throw std::runtime_error(who + " cannot listen");
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

} // namespace vantorix::test
