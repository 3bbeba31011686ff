// A blocking loopback client for the server tests: sends bytes, then reads until the server
// closes the connection or a deadline passes.
#pragma once

#include "platform/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::test {

struct Exchange {
    std::string received;
    bool closedByServer = false; // false when the deadline passed first
};

// Connects to host:port, sends the request and half-closes; nothing when refused.
std::optional<Exchange> roundTrip(std::uint16_t port, std::string_view request,
                                  std::string_view host = "127.0.0.1",
                                  std::chrono::milliseconds deadline = std::chrono::seconds(5));

// A GET of `target` that returns the whole response, or "" on failure.
std::string get(std::uint16_t port, std::string_view target);

// A connection to 127.0.0.1:port, or an empty descriptor when refused. A non-zero
// `receiveBuffer` is set before connecting, so that a client that stops reading soon stops the
// server's sending too.
platform::UniqueFd connectTo(std::uint16_t port, int receiveBuffer = 0);

// Sends all of `bytes`; false when the connection failed first.
bool sendAll(int fd, std::string_view bytes);

// Waits until the server has read every byte sent so far on `fd`: the peer's kernel has
// acknowledged them all, and none is left in the receive queue of the server's end (as
// /proc/net/tcp shows it). A server that closed its end has read all it ever will. False when
// the deadline passed first.
bool waitUntilServerRead(int fd, std::chrono::milliseconds deadline = std::chrono::seconds(5));

// Reads until the server ends the connection (a close or a reset) or the deadline passes,
// waiting `pause` after each read, as a slow client does.
Exchange readToEnd(int fd, std::chrono::milliseconds deadline,
                   std::chrono::milliseconds pause = {});

} // namespace vantorix::test
