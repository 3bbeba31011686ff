#include "updater/download.hpp"

#include "updater/disk_budget.hpp"
#include "updater/errors.hpp"
#include "updater/limits.hpp"
#include "updater/multi_loop.hpp"
#include "updater/transfer.hpp"

#include <cassert>
#include <map>
#include <memory>
#include <utility>

namespace vantorix::updater {
namespace {

// One download step. The thread that creates it owns the loop and its multi handle, and is
// the only one that starts, drives, judges and abandons transfers, counts them and calls
// `progress`, so none of that needs a lock.
class Downloads {
  public:
    Downloads(const DownloadJob& job, const std::vector<std::string>& changed,
              const std::function<void(std::int64_t)>& progress, std::stop_token stop)
        : job_(job), changed_(changed), progress_(progress),
          budget_(job.staging, job.limits.reserve, job.fm), loop_(std::move(stop)) {}

    // Whatever still runs is aborted; the multi handle outlives its easy handles.
    ~Downloads() { abortAll(); }

    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    std::expected<void, platform::Error> run() {
        if (!loop_)
            return std::unexpected(networkError("out of memory"));
        // A disk already inside its reserve gets no request at all.
        if (!changed_.empty())
            if (auto room = budget_.claim(0); !room)
                return fail(std::move(room.error()));
        for (std::size_t i = 0; i < maxTransfers; ++i)
            if (auto started = next(); !started)
                return fail(std::move(started.error()));
        if (running_.empty())
            return {};

        // A stop is seen before the transfers are driven again, so files that were already
        // complete when it came have been judged and counted.
        const auto ended = loop_.run([this](int) { return takeEnded(); });
        if (!ended)
            return fail(std::move(ended.error()));
        if (*ended == MultiLoop::End::stopped)
            return fail(cancelled());
        return {};
    }

  private:
    // Judges the transfers that ended, reporting each verified file and starting the next
    // path in its slot. Whether any transfer still runs.
    std::expected<bool, platform::Error> takeEnded() {
        // Messages come in the order the transfers ended, so the first failure seen here is
        // the first failure in completion order.
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(loop_.handle(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // The message dies with the handle's removal; take what it says first.
            CURL* const easy = message->easy_handle;
            const CURLcode result = message->data.result;
            const auto transfer = detach(easy);
            if (auto verified = transfer->finish(result); !verified)
                return std::unexpected(std::move(verified.error()));
            ++completed_;
            if (progress_)
                progress_(completed_);
            // Only after the report does the freed slot take the next path.
            if (auto started = next(); !started)
                return std::unexpected(std::move(started.error()));
        }
        return !running_.empty();
    }

    // Starts the transfer of the path at the front of the queue, if any is left.
    std::expected<void, platform::Error> next() {
        if (front_ == changed_.size())
            return {};
        const std::string& path = changed_[front_++];
        auto transfer = Transfer::begin(job_, path, budget_);
        if (!transfer)
            return std::unexpected(std::move(transfer.error()));
        CURL* const easy = (*transfer)->handle();
        if (curl_multi_add_handle(loop_.handle(), easy) != CURLM_OK) {
            (*transfer)->discard();
            return std::unexpected(networkError("cannot start the download of " + path));
        }
        running_.emplace(easy, std::move(*transfer));
        assert(running_.size() <= maxTransfers);
        return {};
    }

    std::unique_ptr<Transfer> detach(CURL* easy) {
        const auto found = running_.find(easy);
        assert(found != running_.end());
        auto transfer = std::move(found->second);
        running_.erase(found);
        curl_multi_remove_handle(loop_.handle(), easy);
        return transfer;
    }

    // Removing a handle stops its transfer there and then, so nothing is left running once
    // this returns; each partial file goes with it.
    void abortAll() {
        for (auto& [easy, transfer] : running_) {
            curl_multi_remove_handle(loop_.handle(), easy);
            transfer->discard();
        }
        running_.clear();
    }

    std::unexpected<platform::Error> fail(platform::Error error) {
        abortAll();
        return std::unexpected(std::move(error));
    }

    const DownloadJob& job_;
    const std::vector<std::string>& changed_;
    const std::function<void(std::int64_t)>& progress_;
    std::size_t front_ = 0; // the queue is changed_ from this index on
    std::int64_t completed_ = 0;
    // Every transfer writes through it; before them, so that it outlives them.
    DiskBudget budget_;
    // Before the transfers, so that its multi handle outlives their easy handles.
    MultiLoop loop_;
    std::map<CURL*, std::unique_ptr<Transfer>> running_;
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
