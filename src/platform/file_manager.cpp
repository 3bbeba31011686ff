#include "platform/file_manager.hpp"

#include "platform/unique_fd.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <memory>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

// Large enough that the system-call cost per byte vanishes, small enough to stay in the cache.
constexpr std::size_t pieceSize = std::size_t{1} << 20;

std::unexpected<Error> failure(const fs::path& path, int errnoValue) {
    return std::unexpected(fileError(path, errnoValue));
}

std::unexpected<Error> failure(const fs::path& path, std::error_code code) {
    return std::unexpected(fileError(path, code));
}

// Opens a file for reading only when it is a regular file. A FIFO would block open() until a
// writer came, and a device could hand out bytes for ever; the first check keeps open() away
// from them, and the second, on what was actually opened, closes the gap in between, which
// O_NONBLOCK keeps from blocking.
std::expected<UniqueFd, Error> openRegular(const fs::path& path) {
    const auto notRegular = [&] {
        return std::unexpected(
            Error{Error::Kind::fileSystem, path.string() + ": not a regular file"});
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return failure(path, errno);
    if (S_ISDIR(st.st_mode))
        return failure(path, EISDIR);
    if (!S_ISREG(st.st_mode))
        return notRegular();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return failure(path, errno);
    if (::fstat(fd.get(), &st) != 0)
        return failure(path, errno);
    if (S_ISDIR(st.st_mode))
        return failure(path, EISDIR);
    if (!S_ISREG(st.st_mode))
        return notRegular();
    return fd;
}

// Every byte of `in` into `out`. The kernel copies within itself where it can, sharing the
// blocks on file systems that allow it; otherwise through a buffer.
std::expected<void, Error> copyContents(int in, const fs::path& from, int out, const fs::path& to) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, pieceSize * 64, 0);
        if (n == 0)
            return {};
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return failure(to, errno);
        break; // not between these two files: copy through memory from where it stopped
    }
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(pieceSize);
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), pieceSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(from, errno);
        }
        if (n == 0)
            return {};
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return failure(to, errno);
            }
            done += w;
        }
    }
}

// Gives `to` the content of the regular file open as `source`: a hard link to its inode, else a
// clone, else a copy, each made from the descriptor so that no name is followed a second time.
std::expected<void, Error> linkOpened(int source, const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::fstat(source, &st) != 0)
        return failure(from, errno);
    if (!S_ISREG(st.st_mode))
        return failure(from, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    const std::string self = "/proc/self/fd/" + std::to_string(source);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {};
    if (errno == EEXIST || errno == ENOENT || errno == ENOSPC || errno == EROFS)
        return failure(errno == ENOENT ? to.parent_path() : to, errno);

    // Another device, a file system without hard links, or too many links: a clone shares the
    // blocks where the file system can, and is a file of its own either way.
    UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           st.st_mode & 0777));
    if (!target)
        return failure(to, errno);
    if (::ioctl(target.get(), FICLONE, source) == 0)
        return {};
    // A description of its own, so that the copy starts at the first byte whatever the
    // source's offset.
    const UniqueFd from0(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto copied = from0 ? copyContents(from0.get(), from, target.get(), to) : failure(from, errno);
    if (copied && ::close(target.release()) != 0)
        copied = failure(to, errno);
    if (!copied) {
        target.reset();
        ::unlink(to.c_str());
    }
    return copied;
}

} // namespace

bool FileManager::exists(const fs::path& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, Error> FileManager::remove(const fs::path& path) const {
    std::error_code code;
    fs::remove_all(path, code);
    if (code)
        return failure(path, code);
    return {};
}

std::expected<void, Error> FileManager::createFolder(const fs::path& path) const {
    // create_directories treats EEXIST on a folder as success at every level, which is what
    // makes two threads creating the same parent at once both succeed.
    std::error_code code;
    fs::create_directories(path, code);
    if (code)
        return failure(path, code);
    return {};
}

std::expected<void, Error> FileManager::copy(const fs::path& from, const fs::path& to) const {
    auto in = openRegular(from);
    if (!in)
        return std::unexpected(std::move(in.error()));
    struct stat st {};
    if (::fstat(in->get(), &st) != 0)
        return failure(from, errno);
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (!out)
        return failure(to, errno);
    auto copied = copyContents(in->get(), from, out.get(), to);
    // A full disk can surface only at close on some file systems.
    if (copied && ::close(out.release()) != 0)
        copied = failure(to, errno);
    if (!copied) {
        out.reset();
        ::unlink(to.c_str());
    }
    return copied;
}

std::expected<void, Error> FileManager::link(const fs::path& from, const fs::path& to) const {
    // Opened without blocking (a FIFO would wait for a writer) and checked to be a regular file;
    // the link is made to this very inode through its descriptor, so a name swapped meanwhile
    // cannot slip something else in.
    const UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source)
        return failure(from, errno);
    return linkOpened(source.get(), from, to);
}

std::expected<void, Error> FileManager::link(const UniqueFd& source, const fs::path& from,
                                             const fs::path& to) const {
    return linkOpened(source.get(), from, to);
}

std::expected<void, Error> FileManager::move(const fs::path& from, const fs::path& to) const {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL)
        return failure(errno == EEXIST ? to : from, errno);
    // The file system cannot refuse to replace in the same call; check first. Only one thread
    // ever renames inside the data folder, so the gap between the two calls is harmless.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return failure(to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return failure(from, errno);
    return {};
}

std::expected<Space, Error> FileManager::space(const fs::path& path) const {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return failure(path, errno);
    // f_bavail leaves out the blocks kept for root: what a player's programs can still use.
    return Space{.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                 .total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

std::expected<Attributes, Error> FileManager::attributes(const fs::path& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return failure(path, errno);
    return Attributes{.size = st.st_size,
                      .modifiedSeconds = st.st_mtim.tv_sec,
                      .modifiedNanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
}

std::expected<void, Error> FileManager::readPieces(const fs::path& path, const Sink& sink) const {
    auto fd = openRegular(path);
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return failure(path, errno);
    // Tell the kernel to read ahead aggressively; the file is read once, front to back.
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // Sized for the file (a small file needs no large buffer), never zero-filled.
    const auto size = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), 4096, pieceSize);
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(size);
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer.get(), size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(path, errno);
        }
        if (n == 0)
            return {};
        if (!sink(Bytes(buffer.get(), static_cast<std::size_t>(n))))
            return std::unexpected(
                Error{Error::Kind::stopped, path.string() + ": not read to its end"});
    }
}

std::expected<void, Error> FileManager::write(const fs::path& path, Bytes bytes) const {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failure(path, errno);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        return failure(path, errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(path, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    // A full disk can surface only here on some file systems.
    if (::close(fd.release()) != 0)
        return failure(path, errno);
    return {};
}

std::expected<void, Error> FileManager::replace(const fs::path& path, Bytes bytes) const {
    const fs::path temporary = path.native() + ".tmp";
    if (auto written = write(temporary, bytes); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The contents first, so that a power cut after the rename never finds the new name on
    // an empty or short file.
    {
        const UniqueFd fd(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return failure(temporary, error);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(path, error);
    }
    return syncFolder(path.parent_path());
}

std::expected<void, Error> FileManager::syncFileSystem(const fs::path& path) const {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || ::syncfs(fd.get()) != 0)
        return failure(path, errno);
    return {};
}

std::expected<void, Error> FileManager::syncFolder(const fs::path& folder) const {
    const UniqueFd fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return failure(folder, errno);
    return {};
}

std::expected<std::vector<std::byte>, Error> FileManager::read(const fs::path& path) const {
    std::vector<std::byte> contents;
    auto done = readPieces(path, [&](Bytes piece) {
        contents.insert(contents.end(), piece.begin(), piece.end());
        return true;
    });
    if (!done)
        return std::unexpected(std::move(done.error()));
    return contents;
}

std::expected<std::string, Error> FileManager::readText(const fs::path& path) const {
    std::string text;
    auto done = readPieces(path, [&](Bytes piece) {
        text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    });
    if (!done)
        return std::unexpected(std::move(done.error()));
    if (!text::isValidUtf8(text))
        return failure(path, EILSEQ);
    return text;
}

} // namespace vantorix::platform
