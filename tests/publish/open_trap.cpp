/*
 * Stops another process inside an open of one file while a callback runs. The factory asks the
 * kernel for a fanotify group, hands it to an object that owns the descriptor, then marks the file
 * for open permission events. The wait loop polls that group, answers the opens in the order it
 * reads them, and runs the callback before it answers the chosen one. After that the group is
 * closed, so one object serves one successful wait.
 */
#include "open_trap.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace vantorix::test {

std::unique_ptr<OpenTrap> OpenTrap::set(const std::filesystem::path& file, std::string& why) {
    const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    if (group < 0) {
        why = std::string("fanotify is not available here: ") + std::strerror(errno);
        return nullptr;
    }
    // Owned before the mark is set, so that the failing return below closes the group too.
    std::unique_ptr<OpenTrap> trap(new OpenTrap(group));
    if (::fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
        why = "cannot watch " + file.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    return trap;
}

OpenTrap::~OpenTrap() {
    close();
}

void OpenTrap::close() {
    // Closing the group lets every open it still holds go on.
    if (group_ >= 0)
        ::close(group_);
    group_ = -1;
}

bool OpenTrap::spring(const std::function<void()>& meanwhile, std::chrono::milliseconds timeout,
                      int nth) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            return false;
        pollfd ready{group_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(remaining.count())) <= 0)
            continue;
        const ssize_t got = ::read(group_, buffer, sizeof buffer);
        if (got <= 0)
            continue;
        std::size_t left = static_cast<std::size_t>(got);
        for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
             FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0)
                continue;
            // With `nth` 2 the first open takes it to 1 and is allowed at once; the second takes
            // it to 0 and waits for `meanwhile`.
            const bool last = --nth == 0;
            if (last)
                meanwhile();
            const fanotify_response allow{event->fd, FAN_ALLOW};
            (void)::write(group_, &allow, sizeof allow);
            ::close(event->fd);
            if (last) {
                close();
                return true;
            }
        }
    }
}

} // namespace vantorix::test
