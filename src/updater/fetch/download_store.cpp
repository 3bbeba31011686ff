#include "updater/fetch/download_store.hpp"

#include "platform/owner.hpp"
#include "updater/fetch/errors.hpp"
#include "release/digest.hpp"
#include "release/paths.hpp"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantorix::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view partSuffix = ".part";

// Feeds the first `length` bytes of `fd` to `hash`; false when they cannot all be read or a
// stop request comes first. A part can be gigabytes: the request is looked at every piece.
bool hashBytes(int fd, std::uint64_t length, release::Sha256& hash, const std::stop_token& stop) {
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    for (std::uint64_t at = 0; at < length;) {
        if (stop.stop_requested())
            return false;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Whether the store made this file, as far as can be told: a regular file with no other name,
// owned by this user. Another name would let a write into it reach a file elsewhere, and
// taking it would put a file from elsewhere into the game.
bool madeByStore(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

DownloadStore::Identity identityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens `name` in `folder` for reading without following a link, when it is the store's own
// file; an empty descriptor otherwise.
platform::UniqueFd openOwn(int folder, const std::string& name, struct stat& st) {
    platform::UniqueFd file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file && (::fstat(file.get(), &st) != 0 || !madeByStore(st)))
        file.reset();
    return file;
}

// The names in the open folder `folder`, "." and ".." left out.
std::vector<std::string> namesIn(int folder) {
    std::vector<std::string> names;
    const int listing = ::dup(folder);
    if (listing < 0)
        return names;
    const platform::Owner<DIR, ::closedir> directory(::fdopendir(listing));
    if (!directory) {
        ::close(listing);
        return names;
    }
    ::rewinddir(directory.get());
    while (const dirent* item = ::readdir(directory.get())) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

} // namespace

platform::UniqueFd DownloadStore::openFolder(bool create) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
        platform::UniqueFd folder(
            ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder)
            return folder;
        if (errno == ELOOP || errno == ENOTDIR) {
            // A link where the folder belongs: only the link goes. Anything else that is not a
            // folder leaves the store unusable.
            struct stat st {};
            if (::lstat(folder_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
                ::unlink(folder_.c_str()) != 0)
                return {};
        } else if (errno != ENOENT) {
            return {};
        }
        if (!create || !fm_.createFolder(folder_))
            return {};
    }
    return {};
}

fs::path DownloadStore::part(std::string_view digest) const {
    std::string name(digest);
    name += partSuffix;
    return folder_ / name;
}

std::expected<std::vector<std::string>, Error>
DownloadStore::take(const std::map<std::string, std::string>& files,
                    const std::vector<std::string>& changed, const fs::path& staging,
                    const std::function<void(std::int64_t)>& progress,
                    const std::stop_token& stop) const {
    std::set<std::string, std::less<>> needed;
    for (const auto& path : changed)
        if (const auto found = files.find(path);
            found != files.end() && release::isDigestText(found->second))
            needed.insert(found->second);
    const auto folder = openFolder(false);
    if (folder)
        keepOnly(folder.get(), needed);

    std::vector<std::string> left;
    // digest -> its entry, open, when it matched
    std::map<std::string, platform::UniqueFd, std::less<>> whole;
    std::int64_t taken = 0;
    for (const auto& path : changed) {
        const auto found = files.find(path);
        if (!folder || found == files.end() || !needed.contains(found->second)) {
            left.push_back(path);
            continue;
        }
        const std::string& digest = found->second;
        auto judged = whole.find(digest);
        if (judged == whole.end()) {
            auto held = holds(folder.get(), digest, stop);
            if (!held)
                return std::unexpected(held.error());
            judged = whole.emplace(digest, std::move(*held)).first;
        }
        if (!judged->second) {
            left.push_back(path);
            continue;
        }
        // Two paths with the same content share the one entry, linked from the descriptor that
        // was hashed.
        const auto to = release::locate(staging, path);
        if (auto made = fm_.createFolder(to.parent_path()); !made)
            return std::unexpected(std::move(made.error()));
        if (auto shared = fm_.link(judged->second, entry(digest), to); !shared)
            return std::unexpected(std::move(shared.error()));
        if (progress)
            progress(++taken);
    }
    return left;
}

std::expected<platform::UniqueFd, Error> DownloadStore::holds(int folder, const std::string& digest,
                                                              const std::stop_token& stop) const {
    struct stat st {};
    auto file = openOwn(folder, digest, st);
    if (!file) {
        // A link, a file with another name or another owner: the name goes, whatever it
        // leads to stays. A folder is not the store's, and unlinkat leaves it.
        ::unlinkat(folder, digest.c_str(), 0);
        return platform::UniqueFd();
    }
    // Hashed again every time rather than trusted from the digest record: an entry renamed
    // into place just before a power cut can keep its name, size and times while its blocks
    // never reached the disk. The cost follows the size of the update, not of the game.
    release::Sha256 hash;
    const bool read = hashBytes(file.get(), static_cast<std::uint64_t>(st.st_size), hash, stop);
    if (stop.stop_requested())
        return std::unexpected(cancelled());
    if (read && hash.finish() == digest)
        return file;
    ::unlinkat(folder, digest.c_str(), 0);
    return platform::UniqueFd();
}

void DownloadStore::keepOnly(int folder, const std::set<std::string, std::less<>>& needed) const {
    // Listed first: removal in the middle would disturb the listing.
    for (const auto& file : namesIn(folder)) {
        std::string_view name = file;
        if (name.ends_with(partSuffix))
            name.remove_suffix(partSuffix.size());
        // One name at a time: a folder fails with EISDIR and stays, with all it holds.
        if (!needed.contains(name))
            ::unlinkat(folder, file.c_str(), 0);
    }
}

std::expected<std::optional<DownloadStore::Part>, Error>
DownloadStore::open(std::string_view digest, release::Sha256& hash,
                    const std::stop_token& stop) const {
    if (!release::isDigestText(digest))
        return std::nullopt;
    const auto folder = openFolder(true);
    if (!folder)
        return std::nullopt;
    const std::string name = part(digest).filename();
    // A part kept from before is resumed only when it is the store's own; anything else under
    // its name goes, and a new part is made that nobody else can have a name for.
    Part opened;
    struct stat st {};
    opened.file.reset(
        ::openat(folder.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const bool missing = !opened.file && errno == ENOENT;
    if (opened.file && (::fstat(opened.file.get(), &st) != 0 || !madeByStore(st)))
        opened.file.reset();
    if (!opened.file) {
        if (!missing && ::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return std::nullopt;
        opened.file.reset(::openat(folder.get(), name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!opened.file || ::fstat(opened.file.get(), &st) != 0)
            return std::nullopt;
    }
    opened.identity = identityOf(st);
    // Two paths with the same content may be fetched at the same time; one of them writes
    // here, the other as if there were no store. The lock goes with the descriptor.
    if (::flock(opened.file.get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= resumeFrom && hashBytes(opened.file.get(), size, hash, stop)) {
        opened.held = size;
    } else if (stop.stop_requested()) {
        // Its bytes are still worth resuming next time.
        return std::unexpected(cancelled());
    } else {
        // Too short to be worth a range request, or unreadable: start from nothing. The hash
        // may have taken part of the bytes before a read failed.
        hash = release::Sha256();
        if (::ftruncate(opened.file.get(), 0) != 0)
            return std::nullopt;
    }
    if (::lseek(opened.file.get(), static_cast<off_t>(opened.held), SEEK_SET) < 0)
        return std::nullopt;
    return opened;
}

std::expected<void, Error> DownloadStore::keep(std::string_view digest, const Identity& identity,
                                               const fs::path& to) const {
    const auto folder = openFolder(false);
    if (!folder)
        return std::unexpected(platform::fileError(folder_, ENOENT));
    const auto kept = entry(digest);
    const auto verified = part(digest);
    // The very inode that was written and hashed, under the name it is asked for by.
    const auto written = [&](const fs::path& name) -> std::expected<platform::UniqueFd, Error> {
        struct stat st {};
        auto file = openOwn(folder.get(), name.filename(), st);
        if (!file || identityOf(st) != identity)
            return std::unexpected(Error{Error::Kind::fileSystem,
                                         name.string() + ": not the file that was downloaded"});
        return file;
    };
    struct stat st {};
    if (::fstatat(folder.get(), std::string(digest).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Another path with the same content was kept first: this copy serves its own path
        // and the store keeps the one entry.
        auto file = written(verified);
        if (!file)
            return std::unexpected(std::move(file.error()));
        if (auto shared = fm_.link(*file, verified, to); !shared)
            return shared;
        ::unlinkat(folder.get(), verified.filename().c_str(), 0);
        return {};
    }
    if (auto moved = fm_.move(verified, kept); !moved)
        return moved;
    auto file = written(kept);
    if (!file)
        return std::unexpected(std::move(file.error()));
    return fm_.link(*file, kept, to);
}

bool DownloadStore::has(std::string_view digest) const {
    struct stat st {};
    return release::isDigestText(digest) && ::lstat(entry(digest).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

void DownloadStore::adopt(const fs::path& file, std::string_view digest) const {
    if (!release::isDigestText(digest))
        return;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !madeByStore(st))
        return;
    const auto folder = openFolder(true);
    if (!folder)
        return;
    // Never over an entry: the one there may be linked into a staging folder already.
    (void)::renameat2(AT_FDCWD, file.c_str(), folder.get(), std::string(digest).c_str(),
                      RENAME_NOREPLACE);
}

void DownloadStore::clear() const {
    const auto folder = openFolder(false);
    if (!folder)
        return;
    for (const auto& name : namesIn(folder.get()))
        ::unlinkat(folder.get(), name.c_str(), 0);
    // Stays when a folder that is not the store's is left inside it.
    ::rmdir(folder_.c_str());
}

} // namespace vantorix::updater
