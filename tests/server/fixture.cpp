#include "fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>

namespace vantorix::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorix-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint16_t startAndWait(const std::shared_ptr<server::LocalServer>& server,
                           std::uint16_t port) {
    auto ready = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = ready->get_future();
    server->start(port, [ready](std::uint16_t p) { ready->set_value(p); });
    if (bound.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return 0;
    return bound.get();
}

std::string response(std::string_view status, std::string_view type, std::string_view body) {
    // Spelled out here rather than taken from the server, so the wire format is checked.
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n" + std::string(body);
}

} // namespace vantorix::test
