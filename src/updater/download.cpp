#include "updater/download.hpp"

#include "platform/log.hpp"
#include "updater/fetch/byte_progress.hpp"
#include "updater/fetch/disk_budget.hpp"
#include "updater/fetch/errors.hpp"
#include "net/limits.hpp"
#include "net/multi_loop.hpp"
#include "net/multiplexing.hpp"
#include "net/retry.hpp"
#include "updater/patch/patch_transfer.hpp"
#include "updater/fetch/transfer.hpp"

#include <cassert>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace vantorix::updater {
namespace {

// Connections to one server at once once it speaks HTTP/2: the one in use, and the next while
// the server closes the first.
constexpr std::size_t multiplexedConnections = 2;

// Byte progress is reported at most this often; a finished file is reported at once.
constexpr std::chrono::milliseconds fractionInterval{33};

// What a slot runs: the whole file, or the patch it is made from. Both go over the loop alike
// and answer handle(), received(), length() and discard(); only the judging of their end
// differs.
using Fetch = std::variant<std::unique_ptr<Transfer>, std::unique_ptr<PatchTransfer>>;

// Calls `use` with the transfer in `fetch`, whichever kind it is.
template <typename Use> decltype(auto) either(const Fetch& fetch, Use&& use) {
    return std::visit([&](const auto& transfer) -> decltype(auto) { return use(*transfer); },
                      fetch);
}

// One download step. The thread that creates it owns the loop and its multi handle, and is
// the only one that starts, drives, judges and abandons transfers, counts them and calls
// `progress`, so none of that needs a lock.
class Downloads {
  public:
    Downloads(const DownloadJob& job, const InstallPlan& plan,
              const std::function<void(std::int64_t)>& progress, std::stop_token stop,
              const std::function<void(double)>& fraction)
        : job_(job), changed_(plan.fetched), patches_(plan.patched), progress_(progress),
          fraction_(fraction), bytes_(plan.fetched.size()), stop_(stop),
          budget_(job.staging, job.limits.reserve, job.fm), loop_(std::move(stop)) {
        // A server that speaks only HTTP/1.1 gets no more connections than the files it
        // serves at once; on HTTP/2 one connection carries them all. This caps the retries'
        // new connections too, and connections left over from the manifest count.
        if (loop_)
            curl_multi_setopt(loop_.handle(), CURLMOPT_MAX_HOST_CONNECTIONS,
                              static_cast<long>(job.limits.transfers));
    }

    // Whatever still runs is aborted; the multi handle outlives its easy handles.
    ~Downloads() { abortAll(); }

    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    std::expected<void, Error> run() {
        if (!loop_)
            return std::unexpected(networkError("out of memory"));
        // A disk already inside its reserve gets no request at all.
        if (!changed_.empty())
            if (auto room = budget_.claim(0); !room)
                return fail(std::move(room.error()));
        if (auto started = fill(); !started)
            return fail(std::move(started.error()));
        if (running_.empty())
            return {};

        // A stop is seen before the transfers are driven again, so files that were already
        // complete when it came have been judged and counted.
        const auto ended = loop_.run([this](int) { return takeEnded(); });
        if (!ended)
            return fail(std::move(ended.error()));
        if (*ended == net::MultiLoop::End::stopped)
            return fail(cancelled());
        return {};
    }

  private:
    struct Running {
        Fetch transfer;
        std::size_t index;        // in the change list
        std::int64_t counted = 0; // bytes already given to bytes_
        bool sized = false;
        bool retried = false; // this is the second try
    };

    // A patch fetched and judged, waiting for its turn to be applied or being applied.
    struct Applying {
        std::unique_ptr<PatchTransfer> patch;
        std::size_t index;
    };

    // Judges the transfers that ended, reporting each verified file and starting the next
    // path in its slot. Whether any transfer still runs.
    std::expected<bool, Error> takeEnded() {
        // Messages come in the order the transfers ended, so the first failure seen here is
        // the first failure in completion order.
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(loop_.handle(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // The message dies with the handle's removal; take what it says first.
            CURL* const easy = message->easy_handle;
            const CURLcode result = message->data.result;
            auto ended = detach(easy);
            measure(ended, result == CURLE_OK);
            // Overloaded on the kind of transfer: the one place where the two differ.
            auto judged = either(ended.transfer, [&](auto& transfer) {
                return judge(transfer, easy, result, ended);
            });
            if (!judged)
                return std::unexpected(std::move(judged.error()));
        }
        if (auto judged = takeApplied(); !judged)
            return std::unexpected(std::move(judged.error()));
        for (auto& [easy, running] : running_) {
            measure(running, false);
            widen(easy);
        }
        if (auto started = fill(); !started)
            return std::unexpected(std::move(started.error()));
        reportShare(false);
        return !running_.empty() || !applying_.empty();
    }

    // Counts the verified file at `index`, reports it, and only then lets its slot take the
    // next path.
    std::expected<bool, Error> countVerified(std::size_t index) {
        bytes_.finished(index);
        ++completed_;
        if (progress_)
            progress_(completed_);
        reportShare(true);
        if (auto started = next(); !started)
            return std::unexpected(std::move(started.error()));
        return true;
    }

    // The end of a whole file's transfer. A file that went wrong may go again in its slot.
    std::expected<void, Error> judge(Transfer& transfer, CURL* easy, CURLcode result,
                                     Running& ended) {
        if (auto verified = transfer.finish(result); !verified) {
            // A resumed file whose server did not carry it on goes again whole, in its slot.
            if (transfer.restarted()) {
                if (!add(easy, std::move(ended)))
                    return std::unexpected(std::move(verified.error()));
                return {};
            }
            // A connection that broke under a transfer before its body began says nothing
            // about the file: once more, on a connection of its own.
            if (ended.retried || !net::failedBeforeTheBody(easy, result, transfer.received()))
                return std::unexpected(std::move(verified.error()));
            return start(ended.index, false, std::move(ended));
        }
        widen(easy);
        if (auto counted = countVerified(ended.index); !counted)
            return std::unexpected(std::move(counted.error()));
        return {};
    }

    // The end of a patch's transfer: a patch that passes waits in its slot to be applied.
    std::expected<void, Error> judge(PatchTransfer& patch, CURL* easy, CURLcode result,
                                     Running& ended) {
        if (auto fetched = patch.fetched(result); !fetched)
            return patchFailed(ended.index, fetched.error());
        widen(easy);
        // Applied away from this thread, in its slot, while the others go on.
        applying_.push_back(Applying{
            std::get<std::unique_ptr<PatchTransfer>>(std::move(ended.transfer)), ended.index});
        return {};
    }

    // A patch that failed to fetch or apply: its file goes again whole, in its slot. A bad
    // patch costs the whole file, never the update; only a stop request ends the step.
    std::expected<void, Error> patchFailed(std::size_t index, const Error& error) {
        if (error.kind == Error::Kind::cancelled)
            return std::unexpected(error);
        platform::log("[update] patch of " + changed_[index] + " failed (" + error.description +
                      "); fetching the whole file");
        wholeAgain_.push_back(index);
        return next();
    }

    // Judges the patches whose application is over, in the order they were fetched, and
    // starts the next one waiting. One is applied at a time, so that memory and the disk's
    // attention stay as they were with one thread; the others hold their slots meanwhile.
    std::expected<void, Error> takeApplied() {
        while (!applying_.empty()) {
            auto& front = applying_.front();
            if (!front.patch->applying()) {
                const auto started = front.patch->apply(stop_, [multi = loop_.handle()]() noexcept {
                    // Wakes the loop to judge it, as a stop request does.
                    curl_multi_wakeup(multi);
                });
                if (started)
                    return {};
                const Applying failed = std::move(front);
                applying_.pop_front();
                if (auto again = patchFailed(failed.index, started.error()); !again)
                    return again;
                continue;
            }
            if (!front.patch->applied())
                return {};
            const Applying done = std::move(front);
            applying_.pop_front();
            if (auto made = done.patch->finish(); !made) {
                if (auto again = patchFailed(done.index, made.error()); !again)
                    return again;
                continue;
            }
            if (auto counted = countVerified(done.index); !counted)
                return std::unexpected(std::move(counted.error()));
        }
        return {};
    }

    // Gives bytes_ what arrived for `running` since the last call, and its length once its
    // response has begun (or, with `ended`, once it is over, for a body that was empty).
    void measure(Running& running, bool ended) {
        const auto received =
            either(running.transfer, [](const auto& transfer) { return transfer.received(); });
        if (!running.sized && (received > 0 || ended)) {
            bytes_.sized(running.index, either(running.transfer, [](const auto& transfer) {
                             return transfer.length();
                         }));
            running.sized = true;
        }
        bytes_.received(running.index, received - running.counted);
        running.counted = received;
    }

    void reportShare(bool now) {
        if (!fraction_)
            return;
        const auto at = std::chrono::steady_clock::now();
        const double fraction = bytes_.fraction();
        if (!now && (fraction == reported_ || at - reportedAt_ < fractionInterval))
            return;
        reported_ = fraction;
        reportedAt_ = at;
        fraction_(fraction);
    }

    // Once a response has come over HTTP/2, the server takes many streams on one connection,
    // and as many files run at once as it takes to keep a long link full.
    void widen(CURL* easy) {
        if (window_ >= job_.limits.streams || !net::multiplexed(easy))
            return;
        window_ = job_.limits.streams;
        // One connection carries everything from here on, and a second only while the server
        // closes the first (GOAWAY) and its last streams finish. Left at six, the library
        // would open a connection for each of several streams that the closing one refused,
        // all at once, and then spread the files over all of them.
        curl_multi_setopt(loop_.handle(), CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(multiplexedConnections));
    }

    // Starts paths from the front of the queue until the window is full. At the start, and
    // when the window has just grown; otherwise each success starts one path itself.
    std::expected<void, Error> fill() {
        while (inFlight() < window_ && (front_ < changed_.size() || !wholeAgain_.empty()))
            if (auto started = next(); !started)
                return started;
        return {};
    }

    // Starts the transfer of the path at the front of the queue, if any is left.
    std::expected<void, Error> next() {
        // A file whose patch failed goes first, whole.
        const bool again = !wholeAgain_.empty();
        if (!again && front_ == changed_.size())
            return {};
        const std::size_t index = again ? wholeAgain_.back() : front_++;
        if (again)
            wholeAgain_.pop_back();
        return start(index, !again);
    }

    // Starts changed_[index] in a slot: from its patch when `patched` and the plan has one,
    // else whole. `failed`, when given, is the whole file's first try, which broke before its
    // body began: this one goes over a new connection.
    std::expected<void, Error> start(std::size_t index, bool patched,
                                     std::optional<Running> failed = std::nullopt) {
        auto transfer = begin(index, patched);
        if (!transfer)
            return std::unexpected(std::move(transfer.error()));
        Running running{std::move(*transfer), index};
        CURL* const easy = either(running.transfer, [](const auto& t) { return t.handle(); });
        if (job_.connections)
            job_.connections->attach(easy);
        net::preferMultiplexing(easy, job_.source);
        if (failed) {
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            // Nothing of the body had come, but the head may have given the length.
            running.sized = failed->sized;
            running.retried = true;
        }
        if (!add(easy, std::move(running)))
            return std::unexpected(networkError("cannot start the download of " + changed_[index]));
        assert(inFlight() <= window_);
        return {};
    }

    // The transfer for changed_[index]: its patch when `patched` and the plan has one for it,
    // else the whole file. A patch that cannot even start leaves the file to be fetched whole.
    std::expected<Fetch, Error> begin(std::size_t index, bool patched) {
        const std::string& path = changed_[index];
        if (patched)
            if (const auto planned = patches_.find(path); planned != patches_.end())
                if (auto patch = PatchTransfer::begin(job_, path, planned->second, index, budget_))
                    return Fetch{std::move(*patch)};
        auto whole = Transfer::begin(job_, path, budget_, stop_);
        if (!whole)
            return std::unexpected(std::move(whole.error()));
        return Fetch{std::move(*whole)};
    }

    // Puts a transfer on the loop; false (with it discarded) when that fails.
    bool add(CURL* easy, Running running) {
        if (curl_multi_add_handle(loop_.handle(), easy) != CURLM_OK) {
            either(running.transfer, [](auto& transfer) { transfer.discard(); });
            return false;
        }
        running_.emplace(easy, std::move(running));
        return true;
    }

    // Transfers and patches being applied: each takes a slot.
    std::size_t inFlight() const { return running_.size() + applying_.size(); }

    Running detach(CURL* easy) {
        const auto found = running_.find(easy);
        assert(found != running_.end());
        auto running = std::move(found->second);
        running_.erase(found);
        curl_multi_remove_handle(loop_.handle(), easy);
        return running;
    }

    // Removing a handle stops its transfer there and then, so nothing is left running once
    // this returns; each partial file goes with it.
    void abortAll() {
        for (auto& [easy, running] : running_) {
            curl_multi_remove_handle(loop_.handle(), easy);
            either(running.transfer, [](auto& transfer) { transfer.discard(); });
        }
        running_.clear();
        // Each application under way is stopped and waited for before its files go.
        for (auto& patch : applying_)
            patch.patch->discard();
        applying_.clear();
    }

    std::unexpected<Error> fail(Error error) {
        abortAll();
        return std::unexpected(std::move(error));
    }

    const DownloadJob& job_;
    const std::vector<std::string>& changed_;
    const PatchPlan& patches_;
    const std::function<void(std::int64_t)>& progress_;
    const std::function<void(double)>& fraction_;
    std::size_t front_ = 0; // the queue is changed_ from this index on
    // How many transfers run at once: the limits' transfers until the server is seen to speak
    // HTTP/2, its streams from then on.
    std::size_t window_ = job_.limits.transfers;
    std::vector<std::size_t> wholeAgain_; // files whose patch failed, to fetch whole
    std::int64_t completed_ = 0;
    ByteProgress bytes_;
    double reported_ = -1;
    std::chrono::steady_clock::time_point reportedAt_{};
    const std::stop_token stop_; // also ends the application of a patch
    // Every transfer writes through it; before them, so that it outlives them.
    DiskBudget budget_;
    // Before the transfers, so that its multi handle outlives their easy handles.
    net::MultiLoop loop_;
    std::map<CURL*, Running> running_;
    // Patches fetched and judged, applied one at a time from the front; after the loop, whose
    // multi handle their applications wake.
    std::deque<Applying> applying_;
};

} // namespace

std::expected<void, Error> download(const DownloadJob& job, const InstallPlan& plan,
                                    const std::function<void(std::int64_t)>& progress,
                                    std::stop_token stop,
                                    const std::function<void(double)>& fraction) {
    Downloads downloads(job, plan, progress, std::move(stop), fraction);
    return downloads.run();
}

} // namespace vantorix::updater
