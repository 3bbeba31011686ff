// The one loop that drives transfers through a libcurl multi handle: the library does its work,
// the owner takes the transfers that ended, and the thread sleeps in poll until a socket is
// ready, one of the library's timers is due (the time and idle limits among them) or a stop
// request wakes it.
#pragma once

#include "platform/error.hpp"
#include "net/http.hpp"

#include <curl/curl.h>
#include <expected>
#include <functional>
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

    // Called after each round of the library's work with the number of transfers it still
    // runs. Takes the transfers that ended (curl_multi_info_read), may start others, and says
    // whether to go on. An error ends the loop and comes back unchanged.
    using AfterPerform = std::function<std::expected<bool, platform::Error>(int running)>;

    explicit MultiLoop(std::stop_token stop);
    MultiLoop(const MultiLoop&) = delete;
    MultiLoop& operator=(const MultiLoop&) = delete;

    // False when there was no memory for the handle.
    explicit operator bool() const { return static_cast<bool>(multi_); }
    // For adding and removing transfers; on the owning thread only.
    CURLM* handle() const;

    // Drives the transfers on the handle until `afterPerform` says to stop or fails. A stop
    // request ends it with End::stopped; it is checked before each round, so transfers that
    // had ended when it came have been handed to `afterPerform`. Whatever is still on the
    // handle then is the caller's to remove.
    std::expected<End, platform::Error> run(const AfterPerform& afterPerform);

  private:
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
