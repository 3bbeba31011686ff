#include "publish/workers.hpp"

#include "platform/unique_fd.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantorix::publish {

void runWorkers(std::size_t threads, const std::function<void()>& worker, const Waiting& waiting) {
    // The last worker to end says so through an eventfd, so the waiting thread can sleep in
    // poll() on it, the signalfd and the progress period at once, and wakes the moment the
    // work is done rather than at the next tick.
    const platform::UniqueFd done(::eventfd(0, EFD_CLOEXEC));
    std::atomic<std::size_t> running{std::max<std::size_t>(threads, 1)};
    std::vector<std::jthread> pool;
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        pool.emplace_back([&] {
            worker();
            if (running.fetch_sub(1) == 1 && done) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write(done.get(), &one, sizeof one);
            }
        });
    if (!done)
        return; // the jthreads are joined as they go; no ticks without a way to wait

    for (;;) {
        pollfd fds[2] = {{done.get(), POLLIN, 0}, {waiting.signalFd, POLLIN, 0}};
        const int timeout = waiting.tick ? static_cast<int>(waiting.period.count()) : -1;
        const int ready = ::poll(fds, waiting.signalFd >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info{};
            if (::read(waiting.signalFd, &info, sizeof info) == sizeof info && waiting.interrupted)
                waiting.interrupted();
        }
        if (ready > 0 && (fds[0].revents & POLLIN))
            break;
        if (waiting.tick)
            waiting.tick();
    }
}

} // namespace vantorix::publish
