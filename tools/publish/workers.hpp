// A few threads running the same loop, and the calling thread waiting for them while it
// redraws a progress line and watches for an interrupt.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vantorix::publish {

struct Waiting {
    // Called on the waiting thread every `period` while the workers run; none when empty.
    std::function<void()> tick;
    std::chrono::milliseconds period{100};
    // A signalfd to watch, or -1; `interrupted` is called on the waiting thread for each
    // signal read from it. The workers are still waited for afterwards.
    int signalFd = -1;
    std::function<void()> interrupted;
};

// Runs `worker` on `threads` threads at once (at least one) and returns when every one of them
// has returned. `worker` takes its own share of the work, usually from a shared atomic index.
void runWorkers(std::size_t threads, const std::function<void()>& worker, const Waiting& waiting);

} // namespace vantorix::publish
