// Shared pieces of the updater tests.
#pragma once

#include "platform/file_manager.hpp"
#include "release/digest.hpp"
#include "updater/updater.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vantorix::test {

inline std::string digestOf(std::string_view bytes) {
    return release::sha256(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// A manifest document with exactly these members.
inline std::string manifestDocument(const std::string& version,
                                    const std::map<std::string, std::string>& files) {
    return nlohmann::json{{"version", version}, {"files", files}}.dump();
}

// The real file system, except that reading the listed files fails, as it would for a file
// without read permission when not running as root.
class FaultyFiles : public platform::FileManager {
  public:
    explicit FaultyFiles(std::set<std::filesystem::path> unreadable)
        : unreadable_(std::move(unreadable)) {}

    std::expected<void, platform::Error> readPieces(const std::filesystem::path& path,
                                                    const Sink& sink) const override {
        if (unreadable_.contains(path))
            return std::unexpected(platform::fileError(path, EACCES));
        return FileManager::readPieces(path, sink);
    }

  private:
    std::set<std::filesystem::path> unreadable_;
};

} // namespace vantorix::test
