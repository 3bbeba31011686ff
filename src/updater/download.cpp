#include "updater/download.hpp"

#include "updater/errors.hpp"
#include "updater/http.hpp"
#include "updater/transfer.hpp"

#include <cassert>
#include <map>
#include <memory>
#include <thread>
#include <utility>

namespace vantorix::updater {
namespace {

// Wakes the thread that waits in curl_multi_poll. The library allows this one call from any
// thread, which is how a stop request reaches transfers that are waiting for data.
struct Wake {
    CURLM* multi;
    void operator()() const noexcept {
        if (multi)
            curl_multi_wakeup(multi);
    }
};

// One download step. The thread that creates it owns the multi handle and is the only one
// that starts, drives, judges and abandons transfers, counts them and calls `progress`, so
// none of that needs a lock.
class Downloads {
  public:
    Downloads(const DownloadJob& job, const std::vector<std::string>& changed,
              const std::function<void(std::int64_t)>& progress, std::stop_token stop)
        : job_(job), changed_(changed), progress_(progress), stop_(std::move(stop)),
          multi_(http::makeMulti()), wake_(stop_, Wake{multi_.get()}) {}

    // Whatever still runs is aborted; the multi handle outlives its easy handles.
    ~Downloads() { abortAll(); }

    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    std::expected<void, platform::Error> run() {
        assertOwner();
        if (!multi_)
            return std::unexpected(networkError("out of memory"));
        for (std::size_t i = 0; i < maxTransfers; ++i)
            if (auto started = next(); !started)
                return fail(std::move(started.error()));

        while (!running_.empty()) {
            // Checked before driving the transfers again, so that files that were already
            // complete when the stop came have been judged and counted.
            if (stop_.stop_requested())
                return fail(cancelled());
            int active = 0;
            if (const CURLMcode code = curl_multi_perform(multi_.get(), &active); code != CURLM_OK)
                return fail(networkError(curl_multi_strerror(code)));

            // Messages come in the order the transfers ended, so the first failure seen here
            // is the first failure in completion order.
            int queued = 0;
            while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                // The message dies with the handle's removal; take what it says first.
                CURL* const easy = message->easy_handle;
                const CURLcode result = message->data.result;
                const auto transfer = detach(easy);
                if (auto verified = transfer->finish(result); !verified)
                    return fail(std::move(verified.error()));
                ++completed_;
                if (progress_)
                    progress_(completed_);
                // Only after the report does the freed slot take the next path.
                if (auto started = next(); !started)
                    return fail(std::move(started.error()));
            }
            if (running_.empty())
                break;
            // Until a socket is ready, one of the library's timers is due (the idle limit is
            // one), or a stop request wakes it.
            if (const CURLMcode code = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
                code != CURLM_OK)
                return fail(networkError(curl_multi_strerror(code)));
        }
        return {};
    }

  private:
    void assertOwner() const { assert(std::this_thread::get_id() == owner_); }

    // Starts the transfer of the path at the front of the queue, if any is left.
    std::expected<void, platform::Error> next() {
        assertOwner();
        if (front_ == changed_.size())
            return {};
        const std::string& path = changed_[front_++];
        auto transfer = Transfer::begin(job_, path);
        if (!transfer)
            return std::unexpected(std::move(transfer.error()));
        CURL* const easy = (*transfer)->handle();
        if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
            (*transfer)->discard();
            return std::unexpected(networkError("cannot start the download of " + path));
        }
        running_.emplace(easy, std::move(*transfer));
        assert(running_.size() <= maxTransfers);
        return {};
    }

    std::unique_ptr<Transfer> detach(CURL* easy) {
        assertOwner();
        const auto found = running_.find(easy);
        assert(found != running_.end());
        auto transfer = std::move(found->second);
        running_.erase(found);
        curl_multi_remove_handle(multi_.get(), easy);
        return transfer;
    }

    // Removing a handle stops its transfer there and then, so nothing is left running once
    // this returns; each partial file goes with it.
    void abortAll() {
        assertOwner();
        for (auto& [easy, transfer] : running_) {
            curl_multi_remove_handle(multi_.get(), easy);
            transfer->discard();
        }
        running_.clear();
    }

    std::unexpected<platform::Error> fail(platform::Error error) {
        abortAll();
        return std::unexpected(std::move(error));
    }

    const std::thread::id owner_ = std::this_thread::get_id();
    const DownloadJob& job_;
    const std::vector<std::string>& changed_;
    const std::function<void(std::int64_t)>& progress_;
    const std::stop_token stop_;
    std::size_t front_ = 0; // the queue is changed_ from this index on
    std::int64_t completed_ = 0;
    http::Multi multi_;
    std::map<CURL*, std::unique_ptr<Transfer>> running_;
    // Last, so that it is gone, and no wake-up can be under way, before the multi handle.
    std::stop_callback<Wake> wake_;
};

} // namespace

std::expected<void, platform::Error> download(const DownloadJob& job,
                                              const std::vector<std::string>& changed,
                                              const std::function<void(std::int64_t)>& progress,
                                              std::stop_token stop) {
    Downloads downloads(job, changed, progress, std::move(stop));
    return downloads.run();
}

} // namespace vantorix::updater
