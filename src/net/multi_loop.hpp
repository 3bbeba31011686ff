// The one loop that drives transfers through a libcurl multi handle: the library does its work,
// the owner takes the transfers that ended, and the thread sleeps in poll until a socket is
// ready, one of the library's timers is due (the time and idle limits among them) or a stop
// request wakes it.
#pragma once

#include "net/errors.hpp"
#include "net/http.hpp"

#include <curl/curl.h>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <stop_token>
#include <thread>

namespace vantorix::net {

// The thread that creates the loop owns its multi handle: it alone adds, drives and removes
// transfers, so none of that needs a lock. The one call another thread makes is the wake-up
// on a stop request, which the library allows from any thread.
class MultiLoop {
  public:
    // How a loop ended that did not fail.
    enum class End { finished, stopped };

    explicit MultiLoop(std::stop_token stop);
    MultiLoop(const MultiLoop&) = delete;
    MultiLoop& operator=(const MultiLoop&) = delete;

    // False when there was no memory for the handle.
    explicit operator bool() const { return static_cast<bool>(multi_); }
    // For adding and removing transfers; on the owning thread only.
    CURLM* handle() const;

    // Reads every message the library has queued and gives the result of the last transfer
    // among them that ended, if any: what a loop that drives one transfer waits for.
    std::optional<CURLcode> takeEnded();

    // Drives the transfers on the handle until `afterPerform` says to stop or fails.
    // `afterPerform(running)` is called after each round of the library's work with the number
    // of transfers it still runs; it takes the transfers that ended (curl_multi_info_read), may
    // start others, and returns std::expected<bool, E>: whether to go on, or an error of the
    // caller's own type, which ends the loop and comes back unchanged. The loop's own failures
    // come back as that type too, made from net::Error. A stop request ends it with
    // End::stopped; it is checked before each round, so transfers that had ended when it came
    // have been handed to `afterPerform`. Whatever is still on the handle then is the caller's
    // to remove.
    template <typename AfterPerform>
    auto run(AfterPerform&& afterPerform)
        -> std::expected<End, typename std::invoke_result_t<AfterPerform&, int>::error_type> {
        for (;;) {
            if (stop_.stop_requested())
                return End::stopped;
            const auto running = perform();
            if (!running)
                return std::unexpected(running.error());
            auto goOn = afterPerform(*running);
            if (!goOn)
                return std::unexpected(std::move(goOn.error()));
            if (!*goOn)
                return End::finished;
            if (auto waited = poll(); !waited)
                return std::unexpected(waited.error());
        }
    }

  private:
    // One round of the library's work; the number of transfers it still runs.
    std::expected<int, Error> perform();
    // Until a socket is ready, one of the library's timers is due, or a stop request wakes it.
    std::expected<void, Error> poll();

    struct Wake {
        CURLM* multi;
        void operator()() const noexcept;
    };

    const std::thread::id owner_ = std::this_thread::get_id();
    const std::stop_token stop_;
    http::Multi multi_;
    // Last, so that it is gone, and no wake-up can be under way, before the multi handle.
    std::stop_callback<Wake> wake_;
};

} // namespace vantorix::net
