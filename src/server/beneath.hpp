// Opening a file beneath a root folder so that nothing on the way, symbolic links included,
// leads outside it. The request's path text is checked before this (see path.hpp); these steps
// keep a link inside the folder from reaching /etc or a folder elsewhere.
#pragma once

#include "platform/unique_fd.hpp"

#include <string>
#include <string_view>

namespace vantorix::server {

struct Opened {
    platform::UniqueFd fd;
    int error = 0; // the errno of the failure when fd is empty
};

// Opens `relative` (names separated by "/", none of them "." or "..") beneath the folder `root`
// for reading, without blocking and without becoming a controlling terminal. A symbolic link
// is followed only while it stays beneath the root: relative links by the kernel (openat2 with
// RESOLVE_BENEATH), and links with an absolute target, which the kernel refuses outright, by
// walkBeneath, which also serves where the kernel or a sandbox lacks openat2. `relative` is
// NUL-terminated, being the tail of a path.
Opened openBeneath(const char* root, const char* relative);

// The file at `path`: the root's text, "/", then a name of no ".", ".." or empty component
// (as candidate() makes it), opened as openBeneath opens it. A path without any symbolic link on
// it cannot leave the root, and most paths have none: it is opened in one system call that
// follows no link. A link anywhere on it, in the root's own path too, makes that call fail, and
// openBeneath takes over.
Opened openCandidate(const std::string& root, const std::string& path);

// The same, a component at a time: each name is opened with O_NOFOLLOW, each link read and its
// target walked in turn, with ".." never rising above the root. An absolute target counts when
// it begins with `rootPath` (or the root's real path) followed by "/". Holds at most two
// descriptors of its own at any time.
Opened walkBeneath(int rootFd, std::string_view rootPath, std::string_view relative);

} // namespace vantorix::server
