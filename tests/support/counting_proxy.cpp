/*
 * Accepts clients on one loopback port and copies bytes between each of them and the target port,
 * counting connections on the way. One thread accepts and starts a relay thread per client;
 * opened_, open_ and peakOpen_ are shared between them under mutex_. A single write to wake_ ends
 * both kinds of thread, and the destructor joins them before it closes the descriptors they poll.
 */
#include "counting_proxy.hpp"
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

CountingProxy::CountingProxy(std::uint16_t target) : target_(target) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0)
        throw std::runtime_error("counting proxy cannot listen");
    const auto listener = listenOnLoopback(64, "counting proxy");
    listener_ = listener.fd;
    port_ = listener.port;
    // Started last, because the new thread polls listener_ and wake_ at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CountingProxy::~CountingProxy() {
    // The eventfd stays readable once written, so every relay's poll sees it too.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The accept thread goes first: it alone appends to relays_, so the vector can no longer grow
    // while the loop below walks it.
    acceptor_.join();
    for (auto& relay : relays_)
        relay.join();
    ::close(listener_);
    ::close(wake_);
}

std::size_t CountingProxy::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::size_t CountingProxy::peakOpen() const {
    std::lock_guard lock(mutex_);
    return peakOpen_;
}

void CountingProxy::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Looked at before the listener, so a client arriving together with the wake-up is not
        // accepted.
        if (fds[1].revents)
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        {
            // Counted before the relay thread exists, so its decrement cannot come first. With
            // open_ and peakOpen_ both 2, a third client makes both 3.
            std::lock_guard lock(mutex_);
            ++opened_;
            peakOpen_ = std::max(peakOpen_, ++open_);
        }
        relays_.emplace_back([this, client] { relay(client); });
    }
}

void CountingProxy::relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_);
    // When the target refuses, the loop is skipped and the client is simply closed, though it
    // still counts as opened.
    const bool connected = server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address),
                                                    sizeof address) == 0;
    // Bytes both ways until either side closes; a half-close is passed on as the end.
    char buffer[65536];
    for (bool open = connected; open;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0)
            continue;
        if (fds[2].revents)
            break;
        for (int side = 0; side < 2 && open; ++side) {
            // Any event counts, not just POLLIN: after a hang-up or an error recv returns 0 or
            // less, which ends the relay.
            if (!fds[side].revents)
                continue;
            const int from = fds[side].fd;
            const int to = side == 0 ? server : client;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            // send may take only part: of 65536 bytes, 40000 may go first and the other 25536 in
            // the next round.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m =
                    ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) {
                    open = false;
                    break;
                }
                sent += m;
            }
        }
    }
    // Closed on both sides before it stops counting, so that the client has seen the end.
    if (server >= 0)
        ::close(server);
    ::close(client);
    std::lock_guard lock(mutex_);
    --open_;
}

} // namespace vantorix::test
