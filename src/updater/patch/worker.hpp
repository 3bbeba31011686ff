// One long piece of work taken off the thread that drives the transfers, so that the others keep
// moving meanwhile: it runs on a thread of its own, says when it is over, and hands its result
// back to the thread that started it.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace vantorix::updater {

// The work sees a stop request when the owner's token gets one or the worker is destroyed.
// The result passes from one thread to the other once, through `over_`: the work writes it and
// then sets the flag; the owner reads the flag and only then the result. Nothing else is shared.
template <class Result> class Worker {
  public:
    using Work = std::function<Result(std::stop_token)>;

    // Starts `work` at once; it must not throw. `ended`, called on the worker's thread once the
    // result is in place, lets the owner know (it must be safe to call from any thread, and not
    // throw).
    Worker(std::stop_token stop, Work work, std::function<void()> ended)
        : forward_(std::move(stop), Forward{source_}),
          thread_([this, work = std::move(work), ended = std::move(ended)] {
              result_.emplace(work(source_.get_token()));
              over_.store(true, std::memory_order_release);
              if (ended)
                  ended();
          }) {}

    // Asks the work to stop and waits for it.
    ~Worker() { source_.request_stop(); }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Whether the result is in; on the owner's thread.
    bool over() const { return over_.load(std::memory_order_acquire); }

    // The result, once over(); the thread is joined first.
    Result take() {
        thread_.join();
        return std::move(*result_);
    }

  private:
    struct Forward {
        std::stop_source source;
        void operator()() const noexcept { source.request_stop(); }
    };

    std::stop_source source_;
    std::optional<Result> result_;
    std::atomic<bool> over_ = false;
    // A stop request on the owner's token reaches the work from whichever thread makes it.
    std::stop_callback<Forward> forward_;
    // Last: joined before anything it uses goes.
    std::jthread thread_;
};

} // namespace vantorix::updater
