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

#include "platform/file_identity.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vantorix::updater {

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
                                    const platform::FileIdentity& identity) const;
    // Whether the record of `path` names exactly `identity` and `digest`; copies nothing.
    bool holds(const std::string& path, const platform::FileIdentity& identity,
               std::string_view digest) const;
    // Records `digest` for `path` as it is now. Safe from several threads at once.
    void remember(const std::filesystem::path& path, const platform::FileIdentity& identity,
                  std::string digest);
    // Calls `visit` with the path, identity and digest of each record whose digest `wanted`
    // holds, in no particular order.
    void visitHolding(
        const std::unordered_set<std::string_view>& wanted,
        const std::function<void(std::string_view path, const platform::FileIdentity& identity,
                                 std::string_view digest)>& visit) const;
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
        platform::FileIdentity identity;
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
