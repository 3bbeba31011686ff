/*
 * Takes an exclusive flock without waiting and keeps the descriptor only on success, so holding an
 * open descriptor is what holding the lock means.
 */
#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace vantorix::app {

InstanceLock::InstanceLock(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        fd_ = std::move(fd);
}

} // namespace vantorix::app
