// A running server over two temporary roots, "live" first and "shipped" second.
#pragma once

#include "server/local_server.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vantorix::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Starts `server` and waits (with a deadline) for its port; 0 when it never became ready.
std::uint16_t startAndWait(const std::shared_ptr<server::LocalServer>& server,
                           std::uint16_t port);

// The exact bytes the server must send for a body.
std::string response(std::string_view status, std::string_view type, std::string_view body);

} // namespace vantorix::test
