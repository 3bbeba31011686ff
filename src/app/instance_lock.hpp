// Keeps two launchers of one user from preparing or updating the game folders at once. The
// lock is advisory and lives beside the settings file, outside the game folders; the kernel
// drops it when the process ends, however it ends.
#pragma once

#include "platform/unique_fd.hpp"

#include <filesystem>

namespace vantorix::app {

class InstanceLock {
  public:
    // Tries once, without waiting. A lock file that cannot be created counts as not held.
    explicit InstanceLock(const std::filesystem::path& file);

    bool held() const { return static_cast<bool>(fd_); }

  private:
    platform::UniqueFd fd_;
};

} // namespace vantorix::app
