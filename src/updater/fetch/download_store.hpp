// Downloads of an update that has not gone live yet, kept in the data folder under their SHA-256,
// so that a failed, skipped or killed update loses nothing it verified and the next try fetches
// only the rest.
//
// A body is written to "<digest>.part", renamed to "<digest>" (an entry) as soon as it matches,
// and linked from there into the staging folder. A kill at any moment therefore keeps every
// verified file, and a large file cut short keeps its bytes to be resumed. Nothing ever writes
// into an entry: parts are files of their own, and an entry is only renamed into place, linked
// and removed. Its inode may then be shared with the game folders, as unchanged files are.
//
// The store takes nothing it did not make. Its folder is opened without following a link (a
// link in its place is replaced with a folder, and what it pointed at is left alone), names are
// removed one by one and never recursively, and a file is used only when it is a regular file
// with one name, owned by this user: a link planted under an entry's name could otherwise lead
// the update to append to, or install, a file from anywhere.
#pragma once

#include "updater/fetch/errors.hpp"
#include "release/digest.hpp"
#include "platform/file_manager.hpp"
#include "platform/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::updater {

class DownloadStore {
  public:
    // A part at least this long is kept when its transfer stops short, and resumed from its
    // end with a range request; a shorter one costs little to fetch again from the start.
    static constexpr std::uint64_t resumeFrom = std::uint64_t{1} << 20;

    // The store in `folder` ("downloads" in the data folder); touches nothing yet.
    DownloadStore(std::filesystem::path folder, const platform::FileManager& fm)
        : folder_(std::move(folder)), fm_(fm) {}

    const std::filesystem::path& folder() const { return folder_; }

    std::filesystem::path entry(std::string_view digest) const { return folder_ / digest; }
    std::filesystem::path part(std::string_view digest) const;

    // Before an update's downloads. Drops everything that the digests of `changed` do not
    // name, so that the store never holds more than one update. Then each path of `changed`
    // whose digest has an entry gets the entry's content in `staging` (linked where the file
    // system allows), once the entry's bytes have been hashed again and match; one that does
    // not is removed. `progress` hears 1, 2, ... for the paths taken. Returns the paths left to
    // fetch, in their order. Fails on a file-system error while placing a file, or with
    // cancelled() on a stop request.
    std::expected<std::vector<std::string>, Error>
    take(const std::map<std::string, std::string>& files, const std::vector<std::string>& changed,
         const std::filesystem::path& staging, const std::function<void(std::int64_t)>& progress,
         const std::stop_token& stop) const;

    // Whether the store holds an entry of `digest`, by its name and type alone.
    bool has(std::string_view digest) const;

    // Which inode a part is, so that what is kept is the very file that was written.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const Identity&) const = default;
    };
    // A part open for one transfer, positioned after the bytes it holds.
    struct Part {
        platform::UniqueFd file;
        std::uint64_t held = 0; // bytes from an earlier transfer, already fed to the hash
        Identity identity;      // of the part's inode, for keep()
    };
    // Opens the part of `digest` for writing. When it holds at least resumeFrom bytes that
    // can be read, they go through `hash` and are kept; otherwise it is emptied. Nothing when
    // the store cannot be used, or when another transfer of the same content holds the part:
    // the caller then writes elsewhere, as without a store. A stop request while the bytes
    // held are hashed fails it with cancelled(), and the part stays as it was.
    std::expected<std::optional<Part>, Error> open(std::string_view digest, release::Sha256& hash,
                                                   const std::stop_token& stop) const;

    // Once a part's bytes have matched: it becomes the entry, and its content goes to `to`.
    // Fails when the part is no longer the file `identity` names.
    std::expected<void, Error> keep(std::string_view digest, const Identity& identity,
                                    const std::filesystem::path& to) const;

    // A file of a live folder that is being set aside becomes the entry of `digest`, by a
    // rename (so it must lie on the store's file system), unless the store has that entry
    // already. It need not have been verified: take() hashes an entry again before it uses it.
    // Anything but a regular file with one name stays where it is, and so does everything on
    // failure.
    void adopt(const std::filesystem::path& file, std::string_view digest) const;

    // After the swap: every entry is in the live folder, and the store goes. A folder inside it
    // that the store did not make stays, and so does the store's folder around it.
    void clear() const;

  private:
    // The store's folder, opened without following a link; a link in its place is removed
    // (only the link). When the folder is missing, it is made when `create` is set. An empty
    // descriptor when the folder cannot be had.
    platform::UniqueFd openFolder(bool create) const;
    // Removes every file whose name is not "<d>" or "<d>.part" for a `d` in `needed`.
    void keepOnly(int folder, const std::set<std::string, std::less<>>& needed) const;
    // The entry of `digest`, open, when it is the store's own and still has that digest; an
    // empty descriptor, after removing the entry, when it is not. Fails only on a stop request.
    std::expected<platform::UniqueFd, Error> holds(int folder, const std::string& digest,
                                                   const std::stop_token& stop) const;

    std::filesystem::path folder_;
    const platform::FileManager& fm_;
};

} // namespace vantorix::updater
