// Small pieces that the benchmark drivers share: what a driver measures of its own process, and
// a free port for the servers that a benchmark starts.
#pragma once

#include <arpa/inet.h>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// The process's peak resident set (VmHWM) in KiB; -1 when it cannot be read.
inline long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

// Prints a port on 127.0.0.1 that was free a moment ago; the exit status for main.
inline int printFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::cerr << "no free port\n", 1;
    }
    ::close(fd);
    std::cout << ntohs(address.sin_port) << "\n";
    return 0;
}
