// Runs blocking work (network, disk, hashing) on a thread of its own and hands the result back
// to the main thread, so the GTK main loop never waits for it.
#pragma once

#include "platform/main_thread.hpp"

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace vantorix::app {

// What a background job produced, or a description of what it threw (out of memory, say).
template <typename T> using JobOutcome = std::expected<T, std::string>;

// The text of the exception being handled, for a log line.
inline std::string describeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Counts the background jobs still running, so the launcher knows whether quitting must leave
// them behind (they are never waited for: closing the window ends the process at once).
class Jobs {
  public:
    bool running() const { return count_->load() > 0; }

    // Runs `work` on a detached thread, then posts `done(outcome)` to the main thread. Whatever
    // `work` throws, and a thread that cannot be started, reaches `done` as a failure: a step
    // never ends the process.
    template <typename Work, typename Done> void run(Work work, Done done) {
        using Outcome = JobOutcome<std::invoke_result_t<Work&>>;
        struct Job {
            Work work;
            Done done;
        };
        auto job = std::make_shared<Job>(std::move(work), std::move(done));
        auto finish = [count = count_, job](Outcome outcome) noexcept {
            try {
                platform::postToMain([job, outcome = std::move(outcome)]() mutable {
                    job->done(std::move(outcome));
                });
            } catch (...) {
                // Not even the hand-off could be allocated; there is nobody left to tell.
            }
            count->fetch_sub(1);
        };
        count_->fetch_add(1);
        try {
            std::thread([job, finish]() mutable { finish(attempt<Outcome>(job->work)); }).detach();
        } catch (...) {
            finish(Outcome(std::unexpect, describeCurrentException()));
        }
    }

  private:
    template <typename Outcome, typename Work> static Outcome attempt(Work& work) noexcept {
        try {
            return Outcome(work());
        } catch (...) {
            return Outcome(std::unexpect, describeCurrentException());
        }
    }

    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace vantorix::app
