/*
 * Plain blocking sockets to a server on this machine, with time limits on the waiting rather than
 * on connecting or sending. A test either makes a whole exchange in one call, which connects,
 * sends, half-closes and reads to the end, or takes a connection and drives those steps itself.
 * For the second way there is also a wait that asks the kernel, through the socket and its table
 * of TCP connections, whether the server has taken in what was sent.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vantorix::test {

std::optional<Exchange> roundTrip(std::uint16_t port, std::string_view request,
                                  std::string_view host, std::chrono::milliseconds deadline) {
    const platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!fd)
        return std::nullopt;
    const int raw = fd.get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr);
    if (::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::nullopt;

    // A server may answer and close before it has read everything, so a failed send does not end
    // the exchange: whatever came back is still read.
    sendAll(raw, request);
    ::shutdown(raw, SHUT_WR);
    // The deadline starts here and covers the reading only.
    return readToEnd(raw, deadline);
}

std::string get(std::uint16_t port, std::string_view target) {
    const auto r =
        roundTrip(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // A response cut off by the deadline is returned as far as it came.
    return r ? r->received : std::string();
}

platform::UniqueFd connectTo(std::uint16_t port, int receiveBuffer) {
    platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!fd)
        return fd;
    if (receiveBuffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return {};
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending to a connection the server has closed could raise SIGPIPE
        // and end the whole test program.
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        // send may take only part of the bytes; the rest goes in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

std::uint16_t portOf(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    // Ports are in network order in the address, and 0 stands for a failed call.
    return rc == 0 ? ntohs(addr.sin_port) : 0;
}

// The bytes waiting in the receive queue of the socket from `local` to `remote` (both ports
// on 127.0.0.1); 0 when there is no such socket.
unsigned long receiveQueue(std::uint16_t local, std::uint16_t remote) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues;
        fields >> slot >> localAddress >> remoteAddress >> state >> queues;
        // Addresses are written in hex as address:port, so "0100007F:1F90" gives 0x1F90, port
        // 8080.
        const auto port = [](const std::string& address) {
            return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
        };
        // A loopback connection has a row for each end, with the ports swapped; this order picks
        // the end that owns `local`. The queues field is sent:received in hex, so
        // "00000000:0000001A" means 26 bytes wait to be read.
        if (port(localAddress) == local && port(remoteAddress) == remote)
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

} // namespace

bool waitUntilServerRead(int fd, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    const auto client = portOf(fd, false);
    const auto server = portOf(fd, true);
    for (;;) {
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0)
            return false;
        // The order matters. Once nothing is unacknowledged, all the bytes have reached the
        // server's end, so an empty queue means they were read. Looking at the queue first could
        // find it empty while bytes were still on their way.
        if (unacknowledged == 0 && receiveQueue(server, client) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Exchange readToEnd(int fd, std::chrono::milliseconds deadline, std::chrono::milliseconds pause) {
    Exchange result;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[65536];
    for (;;) {
        // Worked out anew each round, so the deadline limits the whole reading and a server that
        // trickles bytes cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Also keeps a negative time from poll, which would wait without limit.
        if (left.count() <= 0)
            return result;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return result;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close and a negative result an error such as a reset; both count as the
        // server's end.
        if (n <= 0) {
            result.closedByServer = true;
            return result;
        }
        result.received.append(buffer, static_cast<std::size_t>(n));
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
}

} // namespace vantorix::test
