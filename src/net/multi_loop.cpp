/*
 * Supplies the steps that run repeats on the owning thread: perform moves the transfers on, and
 * poll sleeps until there is more to do. Wake is the exception, since a stop callback runs on the
 * thread that requests the stop. A libcurl failure in either step becomes a transport Error with
 * the library's own text.
 */
#include "net/multi_loop.hpp"

#include "net/errors.hpp"

#include <cassert>
#include <utility>

namespace vantorix::net {

// wake_ needs multi_ to exist already: if stop was requested earlier, its callback runs right
// here, during construction.
MultiLoop::MultiLoop(std::stop_token stop)
    : stop_(std::move(stop)), multi_(http::makeMulti()), wake_(stop_, Wake{multi_.get()}) {}

void MultiLoop::Wake::operator()() const noexcept {
    // Wakes the thread that waits in curl_multi_poll, which is how a stop request reaches
    // transfers that are waiting for data.
    if (multi)
        curl_multi_wakeup(multi);
}

CURLM* MultiLoop::handle() const {
    assert(std::this_thread::get_id() == owner_);
    return multi_.get();
}

std::optional<CURLcode> MultiLoop::takeEnded() {
    std::optional<CURLcode> result;
    int queued = 0;
    // Drains the queue, copying each result out before the next read invalidates the message.
    while (const CURLMsg* message = curl_multi_info_read(handle(), &queued))
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    return result;
}

std::expected<int, Error> MultiLoop::perform() {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(handle(), &running); code != CURLM_OK)
        return std::unexpected(networkError(curl_multi_strerror(code)));
    return running;
}

std::expected<void, Error> MultiLoop::poll() {
    // The 1000 ms cap lets run call afterPerform regularly even when no socket stirs.
    if (const CURLMcode code = curl_multi_poll(handle(), nullptr, 0, 1000, nullptr);
        code != CURLM_OK)
        return std::unexpected(networkError(curl_multi_strerror(code)));
    return {};
}

} // namespace vantorix::net
