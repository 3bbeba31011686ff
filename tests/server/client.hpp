// A blocking loopback client for the server tests: sends bytes, then reads until the server
// closes the connection or a deadline passes.
#pragma once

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

} // namespace vantorix::test
