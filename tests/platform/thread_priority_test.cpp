// Work that yields to the game: the idle CPU class, the lowest nice value and the idle I/O class,
// for the thread itself, for the threads it starts after, and when set from another thread.
#include "platform/thread_priority.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vantorix::platform {
namespace {

struct Priority {
    int policy = -1;
    int nice = 0;
    int ioClass = -1;
    bool operator==(const Priority&) const = default;
};

Priority priorityOf(int thread) {
    Priority found;
    found.policy = ::sched_getscheduler(thread);
    errno = 0;
    found.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    const long io = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, thread);
    found.ioClass = io < 0 ? -1 : static_cast<int>(io >> 13);
    return found;
}

const Priority yielded{SCHED_IDLE, 19, 3 /* IOPRIO_CLASS_IDLE */};

TEST(ThreadPriority, AYieldingThreadAndWhatItStartsRunOnWhatIsLeft) {
    Priority own, started;
    std::thread([&] {
        yieldToForeground();
        own = priorityOf(currentThreadId());
        std::thread([&] { started = priorityOf(currentThreadId()); }).join();
    }).join();
    EXPECT_EQ(own, yielded);
    EXPECT_EQ(started, yielded);
    // The caller's own thread keeps its priority.
    EXPECT_NE(priorityOf(currentThreadId()).policy, SCHED_IDLE);
}

TEST(ThreadPriority, AnotherThreadCanBeMadeToYield) {
    std::atomic<int> id{0};
    std::atomic<bool> lowered{false};
    Priority seen;
    std::thread worker([&] {
        id = currentThreadId();
        while (!lowered)
            std::this_thread::yield();
        seen = priorityOf(currentThreadId());
    });
    while (id == 0)
        std::this_thread::yield();
    yieldToForeground(id);
    lowered = true;
    worker.join();
    EXPECT_EQ(seen, yielded);
}

} // namespace
} // namespace vantorix::platform
