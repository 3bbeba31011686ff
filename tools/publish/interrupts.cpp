#include "publish/interrupts.hpp"

#include "publish/workers.hpp"

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>

namespace vantorix::publish {

Interrupts::Interrupts() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Without the mask or the descriptor the signals keep their default action, which ends the
    // process: version.json is still never written early.
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0)
        signals_ = platform::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
}

void Interrupts::run(std::size_t threads, const std::function<void(std::stop_token)>& work,
                     const std::function<void()>& tick) {
    Waiting waiting;
    waiting.tick = tick;
    waiting.signalFd = signals_.get();
    waiting.interrupted = [this] {
        interrupted_ = true;
        stop_.request_stop();
    };
    const std::stop_token token = stop_.get_token();
    runWorkers(
        threads, [&] { work(token); }, waiting);
}

} // namespace vantorix::publish
