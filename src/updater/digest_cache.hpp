// Digests of files hashed before, so that a check with nothing changed hashes nothing. Each
// record holds what identifies one version of a file's content on disk: its size, modification
// and change times in nanoseconds, inode and device. A record is used only while all of them
// still match. The change time cannot be set from user space, and every write, rename into
// place, link or permission change moves it, so a file whose content changed and whose
// modification time was put back is still hashed again.
//
// The records live in one file in the data folder, outside the game folders. It is written to
// a temporary file and renamed over the old one; a missing, unreadable or corrupt file only
// means hashing everything again.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantorix::updater {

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
inline Probe probe(const std::filesystem::path& path) { return probe(path.c_str()); }

// The identity of the regular file at `path` (links followed); nothing for anything else or
// when it cannot be read.
inline std::optional<FileIdentity> identify(const std::filesystem::path& path) {
    return probe(path).identity;
}

class DigestCache {
public:
    // No records.
    DigestCache() = default;
    // The records in `file`; none when it is missing, unreadable or not a whole record file.
    explicit DigestCache(const std::filesystem::path& file);
    DigestCache(const DigestCache&) = delete;
    DigestCache& operator=(const DigestCache&) = delete;

    // The recorded digest of `path`, when its record names exactly `identity`.
    std::optional<std::string> find(const std::filesystem::path& path,
                                    const FileIdentity& identity) const;
    // Whether the record of `path` names exactly `identity` and `digest`; copies nothing.
    bool holds(const std::string& path, const FileIdentity& identity,
               std::string_view digest) const;
    // Records `digest` for `path` as it is now. Safe from several threads at once.
    void remember(const std::filesystem::path& path, const FileIdentity& identity,
                  std::string digest);
    // Drops every record of a file under `folder`.
    void forgetUnder(const std::filesystem::path& folder);

    // Writes every record to `file` through a temporary file and a rename. False when that
    // failed; the old file is then as it was.
    bool save(const std::filesystem::path& file) const;
    // True when both hold exactly the same records.
    bool sameAs(const DigestCache& other) const;

    std::size_t size() const;

private:
    // The digest's 64 hex digits in place: a record of a large game is one allocation less.
    struct Record {
        FileIdentity identity;
        std::array<char, 64> digest;

        std::string_view text() const { return {digest.data(), digest.size()}; }
    };

    // Adds the records of a record file's text; false when it is not a whole record file.
    bool parseRecords(std::string_view text);

    mutable std::mutex mutex_;
    // The record file's text, which the keys of the records read from it point into, and the
    // paths of records added since; neither changes nor moves while a key points into it.
    std::string text_;
    std::deque<std::string> added_;
    std::unordered_map<std::string_view, Record> records_;
};

} // namespace vantorix::updater
