// The signals that end a run (SIGINT, SIGTERM, SIGHUP) are read from a signalfd by the thread
// that waits for the workers, so that an interrupted publish stops its work, cleans up after
// itself and leaves version.json as it was.
#pragma once

#include "platform/unique_fd.hpp"
#include "publish/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>

namespace vantorix::publish {

class Interrupts {
  public:
    // Blocks the signals for the whole process. Must come before the first thread starts (the
    // library's name resolver starts threads too), as threads inherit the mask.
    Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // Runs `work` on `threads` threads (at least one) and waits for them all, calling `tick`
    // every 100 ms meanwhile. A signal requests a stop on the token `work` receives; the
    // request stays, so that every later run begins stopped.
    void run(std::size_t threads, const std::function<void(std::stop_token)>& work,
             const std::function<void()>& tick = {});

    // Runs one step that returns a Result on a worker, so that this thread watches for a
    // signal meanwhile; a signal makes the result an interrupted error.
    template <typename Work>
    auto runStep(Work&& work, const std::function<void()>& tick = {})
        -> decltype(work(std::stop_token{})) {
        std::optional<decltype(work(std::stop_token{}))> result;
        run(
            1, [&](std::stop_token stop) { result.emplace(work(stop)); }, tick);
        if (interrupted_)
            return std::unexpected(interruptedError());
        return std::move(*result);
    }

    // Whether a signal has come. Read on the thread that calls run.
    bool interrupted() const { return interrupted_; }

  private:
    platform::UniqueFd signals_;
    std::stop_source stop_;
    bool interrupted_ = false;
};

} // namespace vantorix::publish
