// Runs blocking work (network, disk, hashing) on a thread of its own and hands the result back
// to the main thread, so the GTK main loop never waits for it.
#pragma once

#include "platform/main_thread.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace vantorix::app {

// Counts the background jobs still running, so the launcher knows whether quitting must leave
// them behind (they are never waited for: closing the window ends the process at once).
class Jobs {
public:
    bool running() const { return count_->load() > 0; }

    // Runs `work` on a detached thread, then posts `done(result)` to the main thread.
    template <typename Work, typename Done> void run(Work work, Done done) {
        count_->fetch_add(1);
        std::thread([count = count_, work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            platform::postToMain(
                [done = std::move(done), result = std::move(result)]() mutable {
                    done(std::move(result));
                });
            count->fetch_sub(1);
        }).detach();
    }

private:
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace vantorix::app
