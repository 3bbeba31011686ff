// What identifies one version of a file's content on disk, from one stat of its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantorix::platform {

// One version of a file's content, as the file system identifies it.
struct FileIdentity {
    std::uint64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;

    bool operator==(const FileIdentity&) const = default;
};

// What one stat of a path found.
struct Probe {
    bool exists = false;                  // anything at all, links followed
    std::optional<FileIdentity> identity; // when that is a regular file
};
Probe probe(const char* path);
inline Probe probe(const std::filesystem::path& path) {
    return probe(path.c_str());
}

// The identity of the regular file at `path` (links followed); nothing for anything else or
// when it cannot be read.
inline std::optional<FileIdentity> identify(const std::filesystem::path& path) {
    return probe(path).identity;
}

// The identity of the regular file open as `fd`; nothing for anything else or when it cannot
// be read.
std::optional<FileIdentity> identify(int fd);

} // namespace vantorix::platform
