#include "fixture.hpp"

#include <chrono>
#include <csignal>
#include <future>

namespace vantorix::test {
namespace {

// LocalServer needs SIGPIPE ignored, as the programs' main functions do, or a client that hangs
// up in the middle of a large file ends the test program. Set before main, so before any test.
[[maybe_unused]] const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

} // namespace

std::uint16_t startAndWait(const std::shared_ptr<server::LocalServer>& server, std::uint16_t port) {
    auto ready = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = ready->get_future();
    server->start(port, [ready](std::uint16_t p) { ready->set_value(p); });
    if (bound.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return 0;
    return bound.get();
}

std::string response(std::string_view status, std::string_view type, std::string_view body,
                     std::string_view fields) {
    // Spelled out here rather than taken from the server, so the wire format is checked.
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(fields) +
           "Cache-Control: no-cache\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string fileResponse(std::string_view type, std::string_view body) {
    return response("200 OK", type, body, "Accept-Ranges: bytes\r\n");
}

std::string isolated(std::string_view response) {
    std::string out(response);
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos)
        out.insert(end + 2, "Cross-Origin-Opener-Policy: same-origin\r\n"
                            "Cross-Origin-Embedder-Policy: require-corp\r\n");
    return out;
}

std::string headerOnly(std::string_view response) {
    const auto end = response.find("\r\n\r\n");
    return std::string(response.substr(0, end == std::string_view::npos ? end : end + 4));
}

} // namespace vantorix::test
