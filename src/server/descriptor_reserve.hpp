// Spare descriptors that the server holds while it accepts connections. A connection accepted
// with the last free descriptor still needs two more to open its file (the root folder and the
// file itself, and one more when a link is walked by hand). It gets them by giving up the
// spares, and the server accepts nothing more until it has them back. Without this, a server at
// its limit would answer each new connection with a "404 Not Found" for a file that is there.
#pragma once

#include "platform/unique_fd.hpp"

#include <mutex>
#include <vector>

namespace vantorix::server {

class DescriptorReserve {
  public:
    static constexpr std::size_t size = 3;

    DescriptorReserve() = default;
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Takes back the spares that were given up; true when all are held.
    bool refill();

    // Runs `open` with the spares given up. The lock keeps a refill from taking the freed
    // descriptors before `open` has used them.
    template <class Open> auto withSparesFreed(Open&& open) {
        const std::lock_guard lock(mutex_);
        spares_.clear();
        return open();
    }

  private:
    std::mutex mutex_;
    std::vector<platform::UniqueFd> spares_;
};

} // namespace vantorix::server
