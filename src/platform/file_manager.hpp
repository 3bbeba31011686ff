// The file-system operations that the updater performs on the data folder, the live folder and
// the shipped copy. Every operation is safe to call from several threads at once on different
// paths. The operations are virtual so that a test can make one of them fail on purpose, which
// permissions cannot do for a process that runs as root.
#pragma once

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vantorix::platform {

// What the updater needs to know of an item: its size and its modification time.
struct Attributes {
    std::int64_t size = 0;
    // The modification time as POSIX gives it: whole seconds since 1970-01-01 00:00:00 UTC,
    // rounded down, and the nanoseconds past that second (0 to 999999999).
    std::int64_t modifiedSeconds = 0;
    std::int32_t modifiedNanoseconds = 0;
};

// What a file system holds: the bytes an ordinary user may still write, and its size.
struct Space {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};

class FileManager {
  public:
    using Bytes = std::span<const std::byte>;
    // Receives a file's contents piece by piece, in order; false ends the read there.
    using Sink = std::function<bool(Bytes)>;

    FileManager() = default;
    virtual ~FileManager() = default;
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // True for any existing entry, file or folder, following symbolic links. Never fails.
    virtual bool exists(const std::filesystem::path& path) const;

    // Removes a file or a whole folder tree. A missing item is no error.
    virtual std::expected<void, Error> remove(const std::filesystem::path& path) const;

    // Creates the folder and every missing parent. A folder that already exists is no error,
    // also when another thread creates it at the same moment.
    virtual std::expected<void, Error> createFolder(const std::filesystem::path& path) const;

    // Copies one regular file, with its permission bits, to a destination that must not exist
    // yet. Anything else at `from` (a folder, a FIFO, a device) is a failure; a failed copy
    // leaves no destination behind.
    virtual std::expected<void, Error> copy(const std::filesystem::path& from,
                                            const std::filesystem::path& to) const;

    // Gives `to` the content of the regular file `from` without copying bytes where the file
    // system allows: a hard link to the same inode, else a reflink (a copy-on-write clone),
    // else a copy. `to` must not exist yet. Anything but a regular file at `from` is a failure.
    // A shared inode is safe only because nothing in the launcher ever writes into a game file
    // in place: every new content goes to a new file that then takes the name.
    virtual std::expected<void, Error> link(const std::filesystem::path& from,
                                            const std::filesystem::path& to) const;
    // The same for a file already open: `to` gets the content of that very inode, whichever
    // file its name leads to by now. `from` only names it in a failure.
    virtual std::expected<void, Error> link(const UniqueFd& source,
                                            const std::filesystem::path& from,
                                            const std::filesystem::path& to) const;

    // Renames a file or folder without copying. Fails when the destination exists (even an
    // empty folder, which a plain rename would replace) or the source is missing.
    virtual std::expected<void, Error> move(const std::filesystem::path& from,
                                            const std::filesystem::path& to) const;

    // The space on the file system that holds `path`.
    virtual std::expected<Space, Error> space(const std::filesystem::path& path) const;

    // Size and modification time, following symbolic links.
    virtual std::expected<Attributes, Error> attributes(const std::filesystem::path& path) const;

    // Reads a file from start to end in one pass, handing each piece to `sink`. Only a regular
    // file is read (links followed): a folder, a FIFO, a device or a socket is a failure at
    // once, and so is a missing or an unreadable file; `sink` may have seen part of it by then.
    // Never waits for a writer or reads without end. A sink that returns false ends the read
    // with a failure of kind stopped.
    virtual std::expected<void, Error> readPieces(const std::filesystem::path& path,
                                                  const Sink& sink) const;

    // Creates or replaces the file with exactly `bytes`. Not atomic: a reader may see it half
    // written. The parent folder must exist. Whatever had the name before is unlinked, never
    // written through: a link there may lead to a file that is not the updater's, and a hard
    // link in a new game folder shares its inode with the live one.
    virtual std::expected<void, Error> write(const std::filesystem::path& path, Bytes bytes) const;

    // Replaces the file with exactly `bytes` in one rename, so that a reader, or the next start
    // after a crash or a power cut, finds either the old contents or the new, never a mix. The
    // bytes go to `path` + ".tmp" first, which must be no one else's, and reach the disk before
    // the rename; the parent folder is synced after it, so that the rename does too. The parent
    // folder must exist.
    virtual std::expected<void, Error> replace(const std::filesystem::path& path,
                                               Bytes bytes) const;

    // Every byte written so far to the file system that `path` lies on reaches the disk
    // (syncfs): one call before a rename makes a whole folder of new files durable, usually
    // cheaper than syncing each.
    virtual std::expected<void, Error> syncFileSystem(const std::filesystem::path& path) const;
    // The folder's own entries reach the disk (fsync of the folder), so that the names created,
    // renamed or removed in it survive a power cut.
    virtual std::expected<void, Error> syncFolder(const std::filesystem::path& folder) const;

    // The whole file in memory (through readPieces).
    std::expected<std::vector<std::byte>, Error> read(const std::filesystem::path& path) const;

    // The whole file as strict UTF-8 text, with nothing trimmed: no line end or byte-order
    // mark is removed. Bytes that are not valid UTF-8 are a failure.
    std::expected<std::string, Error> readText(const std::filesystem::path& path) const;
};

} // namespace vantorix::platform
