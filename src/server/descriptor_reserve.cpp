#include "server/descriptor_reserve.hpp"

#include <fcntl.h>

namespace vantorix::server {

bool DescriptorReserve::refill() {
    const std::lock_guard lock(mutex_);
    while (spares_.size() < size) {
        // A path descriptor of "/" costs nothing but the slot, and "/" is always there.
        platform::UniqueFd spare{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!spare)
            return false;
        spares_.push_back(std::move(spare));
    }
    return true;
}

} // namespace vantorix::server
