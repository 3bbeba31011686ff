#include "platform/thread_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantorix::platform {

namespace {

// From the kernel's ioprio interface, which the C library does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

} // namespace

void yieldToForeground() {
    yieldToForeground(currentThreadId());
}

int currentThreadId() {
    return static_cast<int>(::gettid());
}

void yieldToForeground(int thread) {
    // A nice value first: it still counts where the idle class is refused.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 19);
    const sched_param none{};
    (void)::sched_setscheduler(thread, SCHED_IDLE, &none);
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, thread,
                    kIoprioClassIdle << kIoprioClassShift);
}

} // namespace vantorix::platform
