#include "server/beneath.hpp"

#include "platform/owner.hpp"

#include <linux/openat2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorix::server {

using platform::UniqueFd;

namespace {

// Reading never blocks (a FIFO opens at once) and a terminal never becomes ours; the caller
// then requires a regular file.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// As many links as the kernel itself follows in one path.
constexpr int kMaxLinks = 40;

Opened failed(int error) {
    return {{}, error};
}

// Puts the names of `path` on top of `pending`, a stack, so that its first name comes off
// first. A trailing "/" leaves a "." behind it: the path must end on a folder.
void pushNames(std::vector<std::string>& pending, std::string_view path) {
    if (path.ends_with('/'))
        pending.emplace_back(".");
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!name.empty())
            pending.emplace_back(name);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    }
}

// What follows `root` in the absolute `target`, or nothing when the target is not beneath it.
std::optional<std::string_view> below(std::string_view target, std::string_view root) {
    if (root.empty())
        return std::nullopt;
    if (root == "/")
        return target.substr(1);
    if (target == root)
        return std::string_view{};
    if (target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/')
        return target.substr(root.size() + 1);
    return std::nullopt;
}

std::string realPath(std::string_view path) {
    const platform::Owner<char, std::free> real(::realpath(std::string(path).c_str(), nullptr));
    return real ? std::string(real.get()) : std::string();
}

} // namespace

Opened openBeneath(const char* root, const char* relative) {
    const UniqueFd folder{::open(root, kFolderFlags)};
    if (!folder)
        return failed(errno);
    open_how how{};
    how.flags = kReadFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, folder.get(), relative, &how, sizeof how);
        if (fd >= 0)
            return {UniqueFd(static_cast<int>(fd)), 0};
        const int error = errno;
        // A rename under the root raced the kernel's check of a "..": it asks to be asked again.
        if ((error == EAGAIN || error == EINTR) && attempt < 3)
            continue;
        // EXDEV: a link with an absolute target (which may still lie beneath the root) or one
        // that leads out. ENOSYS, EPERM: a kernel, or a sandbox's filter, without openat2.
        if (error == EXDEV || error == ENOSYS || error == EPERM || error == EAGAIN)
            return walkBeneath(folder.get(), root, relative);
        return failed(error);
    }
}

Opened openCandidate(const std::string& root, const std::string& path) {
    open_how how{};
    how.flags = kReadFlags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0)
        return {UniqueFd(static_cast<int>(fd)), 0};
    const int error = errno;
    // ELOOP: a link on the way. ENOSYS, EPERM: no openat2 here. EAGAIN, EINTR: worth another try.
    if (error == ELOOP || error == ENOSYS || error == EPERM || error == EAGAIN || error == EINTR)
        return openBeneath(root.c_str(), path.c_str() + root.size() + 1);
    return failed(error);
}

Opened walkBeneath(int rootFd, std::string_view rootPath, std::string_view relative) {
    UniqueFd current{::openat(rootFd, ".", kFolderFlags)};
    if (!current)
        return failed(errno);
    std::vector<std::string> pending;
    pushNames(pending, relative);
    int depth = 0; // folders below the root; ".." may not go above it
    int links = 0;
    std::optional<std::string> realRoot;

    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (name == "." || name == "..") {
            if (name == "..") {
                if (depth == 0)
                    return failed(EXDEV);
                UniqueFd parent{::openat(current.get(), "..", kFolderFlags)};
                if (!parent)
                    return failed(errno);
                current = std::move(parent);
                --depth;
            }
            if (last)
                return failed(EISDIR);
            continue;
        }

        if (last) {
            UniqueFd file{::openat(current.get(), name.c_str(), kReadFlags | O_NOFOLLOW)};
            if (file)
                return {std::move(file), 0};
            // With O_NOFOLLOW, ELOOP says the name is a link: read it below.
            if (errno != ELOOP)
                return failed(errno);
        } else {
            UniqueFd next{::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
            if (!next)
                return failed(errno);
            struct stat st {};
            if (::fstat(next.get(), &st) != 0)
                return failed(errno);
            if (S_ISDIR(st.st_mode)) {
                current = std::move(next);
                ++depth;
                continue;
            }
            if (!S_ISLNK(st.st_mode))
                return failed(ENOTDIR);
        }

        // A symbolic link: its target takes its place, read now, so a link swapped in after the
        // open above is still never followed unread.
        if (++links > kMaxLinks)
            return failed(ELOOP);
        char text[PATH_MAX];
        const auto n = ::readlinkat(current.get(), name.c_str(), text, sizeof text);
        if (n < 0)
            return failed(errno);
        if (n == 0)
            return failed(ENOENT);
        if (static_cast<std::size_t>(n) == sizeof text)
            return failed(ENAMETOOLONG);
        std::string_view target(text, static_cast<std::size_t>(n));
        if (target.front() == '/') {
            auto inside = below(target, rootPath);
            if (!inside) {
                if (!realRoot)
                    realRoot = realPath(rootPath);
                inside = below(target, *realRoot);
            }
            if (!inside)
                return failed(EXDEV);
            UniqueFd top{::openat(rootFd, ".", kFolderFlags)};
            if (!top)
                return failed(errno);
            current = std::move(top);
            depth = 0;
            target = *inside;
        }
        pushNames(pending, target);
    }
    // The path ended on a folder (the root itself, through a link).
    return failed(EISDIR);
}

} // namespace vantorix::server
