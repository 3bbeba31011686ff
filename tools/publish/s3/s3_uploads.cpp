#include "publish/s3/s3_uploads.hpp"

#include "publish/game_file.hpp"
#include "publish/workers.hpp"
#include "net/errors.hpp"
#include "net/multi_loop.hpp"
#include "release/digest.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iostream>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace vantorix::publish {
namespace {

using Clock = std::chrono::steady_clock;

// A request is sent at most this often; before each new attempt it waits one second more.
constexpr int maxAttempts = 3;
constexpr std::chrono::seconds retryPause{1};
// How long the clean-up of an interrupted run may wait for the store.
constexpr std::chrono::seconds abortLimit{15};
// How long an aborted upload is left before it is aborted again.
constexpr std::chrono::seconds secondAbortDelay{1};

struct FileState {
    const Upload* upload = nullptr;
    std::vector<PartRange> parts; // empty for a file sent in one PUT
    std::vector<std::string> partDigests;
    std::vector<std::string> etags;
    std::size_t partsLeft = 0;
    std::string uploadId; // of its multipart upload while that is open
};

enum class Step { put, open, part, close };

struct Task {
    std::size_t file = 0;
    Step step = Step::put;
    std::size_t part = 0;
    int attempt = 1;
    Clock::time_point notBefore{};
};

Error changedMeanwhile(const Upload& upload) {
    return Error{Error::Kind::file,
                 upload.source.string() + ": the file changed while it was being published"};
}

// The digest of every part of each multipart file, from one read that also checks that the
// file still has the digest it was chosen with: the store then checks each part against its
// digest, and so holds exactly the bytes listed.
std::expected<void, Error> digestParts(std::vector<FileState>& states, std::stop_token stop) {
    std::vector<FileState*> large;
    for (FileState& state : states)
        if (!state.parts.empty())
            large.push_back(&state);
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::optional<Error> failure;
    std::stop_source failed;
    const auto fail = [&](Error error) {
        const std::lock_guard lock(failureMutex);
        if (!failure)
            failure = std::move(error);
        failed.request_stop();
    };
    const auto worker = [&] {
        std::vector<std::byte> buffer(256 * 1024);
        for (std::size_t k; !failed.stop_requested() && (k = next.fetch_add(1)) < large.size();) {
            FileState& state = *large[k];
            const Upload& upload = *state.upload;
            const auto opened = openGameFile(upload.content, upload.source);
            if (!opened)
                return fail(opened.error());
            const platform::UniqueFd& file = *opened;
            release::Sha256 whole;
            for (const PartRange& part : state.parts) {
                release::Sha256 sha;
                for (std::uint64_t left = part.length; left > 0;) {
                    if (stop.stop_requested() || failed.stop_requested())
                        return fail(interruptedError());
                    const ssize_t got = ::read(file.get(), buffer.data(),
                                               std::min<std::uint64_t>(buffer.size(), left));
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got < 0)
                        return fail(fileError(upload.source, errno));
                    if (got == 0)
                        return fail(changedMeanwhile(upload));
                    const auto piece = std::span(buffer).first(static_cast<std::size_t>(got));
                    sha.update(piece);
                    whole.update(piece);
                    left -= static_cast<std::uint64_t>(got);
                }
                state.partDigests.push_back(sha.finish());
            }
            std::byte extra;
            if (::read(file.get(), &extra, 1) != 0 || whole.finish() != upload.digest)
                return fail(changedMeanwhile(upload));
        }
    };
    if (!large.empty())
        runWorkers(
            std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), large.size()),
            worker, Waiting{});
    if (failure)
        return std::unexpected(*failure);
    return {};
}

class Sender {
  public:
    Sender(const S3Store& store, std::vector<FileState>& states, std::size_t jobs,
           StoreProgress& progress, Traffic& traffic, std::stop_token stop)
        : store_(store), states_(states), jobs_(std::max<std::size_t>(jobs, 1)),
          progress_(progress), traffic_(traffic), stop_(std::move(stop)),
          bytesBefore_(traffic.bodyBytesRead.load()) {}

    std::expected<void, Error> run() {
        // Largest first: the parts of a large file then travel beside the small files rather
        // than alone at the end.
        std::vector<std::size_t> order(states_.size());
        std::iota(order.begin(), order.end(), 0);
        std::ranges::stable_sort(order, std::ranges::greater{},
                                 [&](std::size_t i) { return states_[i].upload->size; });
        for (const std::size_t i : order)
            ready_.push_back(Task{i, states_[i].parts.empty() ? Step::put : Step::open});

        std::expected<void, Error> result = drive();
        // Whatever is still under way is given up: its connection closes with the handle.
        for (auto& [easy, running] : running_)
            curl_multi_remove_handle(loop_.handle(), easy);
        running_.clear();
        if (!result)
            abortOpenUploads();
        return result;
    }

  private:
    struct Running {
        Task task;
        std::unique_ptr<S3Exchange> exchange;
    };

    std::expected<void, Error> drive() {
        if (!loop_)
            return std::unexpected(connectionError("out of memory"));
        if (!startReady())
            return std::unexpected(*failure_);
        const auto ended = loop_.run([&](int) -> std::expected<bool, net::Error> {
            int queued = 0;
            while (const CURLMsg* message = curl_multi_info_read(loop_.handle(), &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                auto node = running_.extract(message->easy_handle);
                curl_multi_remove_handle(loop_.handle(), message->easy_handle);
                Running& done = node.mapped();
                judge(done.task, done.exchange->finish(message->data.result));
            }
            progress_.bytes = traffic_.bodyBytesRead.load() - bytesBefore_;
            if (!failure_) {
                const auto now = Clock::now();
                for (auto it = waiting_.begin(); it != waiting_.end();)
                    if (it->notBefore <= now) {
                        ready_.push_back(*it);
                        it = waiting_.erase(it);
                    } else {
                        ++it;
                    }
                startReady();
            }
            // Any error ends the loop; the failure itself stays in failure_.
            if (failure_)
                return std::unexpected(net::cancelled({}));
            return !(running_.empty() && ready_.empty() && waiting_.empty());
        });
        if (!ended)
            return std::unexpected(failure_ ? *failure_ : fromNet(ended.error()));
        if (*ended == net::MultiLoop::End::stopped)
            return std::unexpected(interruptedError());
        return {};
    }

    // Starts ready requests until `jobs` run; false when one could not even start.
    bool startReady() {
        while (running_.size() < jobs_ && !ready_.empty()) {
            const Task task = ready_.front();
            ready_.pop_front();
            auto exchange = S3Exchange::begin(store_, requestFor(task), traffic_);
            if (!exchange) {
                fail(task, exchange.error());
                return false;
            }
            CURL* easy = (*exchange)->handle();
            if (curl_multi_add_handle(loop_.handle(), easy) != CURLM_OK) {
                fail(task, connectionError("cannot start the request"));
                return false;
            }
            running_.emplace(easy, Running{task, std::move(*exchange)});
        }
        return true;
    }

    S3Request requestFor(const Task& task) const {
        const FileState& state = states_[task.file];
        const Upload& upload = *state.upload;
        S3Request request;
        request.relative = upload.relative;
        const std::vector<std::string> objectHeaders = {"Cache-Control: " + upload.cacheControl,
                                                        "Content-Type: " + upload.contentType};
        switch (task.step) {
        case Step::put:
            request.method = "PUT";
            request.headers = objectHeaders;
            request.file = upload.content;
            request.range = {0, upload.size};
            request.payloadDigest = upload.digest;
            break;
        case Step::open:
            // The object's headers are given when the upload opens and kept when it closes.
            request.method = "POST";
            request.query = "uploads=";
            request.headers = objectHeaders;
            break;
        case Step::part:
            request.method = "PUT";
            request.query = "partNumber=" + std::to_string(task.part + 1) +
                            "&uploadId=" + uriEncode(state.uploadId, false);
            request.file = upload.content;
            request.range = state.parts[task.part];
            request.payloadDigest = state.partDigests[task.part];
            break;
        case Step::close:
            request.method = "POST";
            request.query = "uploadId=" + uriEncode(state.uploadId, false);
            request.headers = {"Content-Type: application/xml"};
            request.text = completeMultipartBody(state.etags);
            break;
        }
        return request;
    }

    // The first failure is the one reported; what fails after it is its consequence.
    void fail(const Task& task, Error error) {
        if (!failure_)
            failure_ = located(task, std::move(error));
    }

    Error located(const Task& task, Error error) const {
        error.description = store_.location().text() + "/" + states_[task.file].upload->relative +
                            ": " + error.description;
        return error;
    }

    void judge(Task task, std::expected<S3Response, Error> response) {
        if (!response) {
            if (response.error().kind == Error::Kind::connection)
                return retry(task, response.error());
            fail(task, response.error());
            return;
        }
        // The store may refuse to join the parts with a 200 whose body is an error.
        const bool joinFailed =
            task.step == Step::close && response->ok() &&
            response->body.find("<CompleteMultipartUploadResult") == std::string::npos;
        if (!response->ok() || joinFailed) {
            const long status = joinFailed ? 500 : response->status;
            const Error error{Error::Kind::store, describeRefusal(status, response->body)};
            if (worthRetrying(status, response->body))
                return retry(task, error);
            fail(task, error);
            return;
        }

        FileState& state = states_[task.file];
        switch (task.step) {
        case Step::put:
            fileStored();
            break;
        case Step::open: {
            const auto id = xmlElement(response->body, "UploadId");
            if (!id || id->empty()) {
                fail(task, {Error::Kind::store, "the store opened no multipart upload"});
                return;
            }
            state.uploadId = *id;
            state.etags.assign(state.parts.size(), {});
            state.partsLeft = state.parts.size();
            for (std::size_t part = 0; part < state.parts.size(); ++part)
                ready_.push_back(Task{task.file, Step::part, part});
            break;
        }
        case Step::part:
            if (response->etag.empty()) {
                fail(task, {Error::Kind::store,
                            "the store sent no ETag for part " + std::to_string(task.part + 1)});
                return;
            }
            state.etags[task.part] = response->etag;
            if (--state.partsLeft == 0)
                ready_.push_back(Task{task.file, Step::close});
            break;
        case Step::close:
            state.uploadId.clear();
            fileStored();
            break;
        }
    }

    void retry(Task task, const Error& error) {
        if (task.attempt >= maxAttempts) {
            fail(task, error);
            return;
        }
        task.notBefore = Clock::now() + retryPause * task.attempt;
        ++task.attempt;
        waiting_.push_back(task);
    }

    void fileStored() { ++progress_.files; }

    // Parts of an upload that is neither completed nor aborted stay stored, and billed, until
    // someone removes them: an interrupted run removes its own.
    void abortOpenUploads() {
        std::vector<FileState*> aborted;
        for (FileState& state : states_) {
            if (state.uploadId.empty())
                continue;
            const auto response = abortUpload(state);
            const bool gone = response && (response->ok() || response->status == 404);
            if (gone) {
                aborted.push_back(&state);
                continue;
            }
            std::cerr << "vantorix-publish: warning: could not abort the unfinished upload of "
                      << store_.location().text() << "/" << state.upload->relative << " (upload id "
                      << state.uploadId << "): "
                      << (response ? describeRefusal(response->status, response->body)
                                   : response.error().description)
                      << "; the store keeps its parts until it is aborted\n";
        }
        if (aborted.empty())
            return;
        // A part that was already on its way may still be stored after the abort, and then
        // holds the upload open again; stores advise aborting once more after such requests
        // have ended. Whatever this second abort answers, nothing more can be done.
        std::this_thread::sleep_for(secondAbortDelay);
        for (FileState* state : aborted) {
            (void)abortUpload(*state);
            state->uploadId.clear();
        }
    }

    std::expected<S3Response, Error> abortUpload(const FileState& state) {
        S3Request request;
        request.method = "DELETE";
        request.relative = state.upload->relative;
        request.query = "uploadId=" + uriEncode(state.uploadId, false);
        // Not stopped by the interrupt that may have brought us here, but not long either.
        request.timeLimit = abortLimit;
        return perform(store_, request, {}, traffic_);
    }

    const S3Store& store_;
    std::vector<FileState>& states_;
    const std::size_t jobs_;
    StoreProgress& progress_;
    Traffic& traffic_;
    const std::stop_token stop_;
    const std::uint64_t bytesBefore_;
    std::deque<Task> ready_;
    std::vector<Task> waiting_; // to be sent again once their pause is over
    std::optional<Error> failure_;
    net::MultiLoop loop_{stop_};
    // After the loop, whose handle they must leave before it goes.
    std::unordered_map<CURL*, Running> running_;
};

} // namespace

std::expected<void, Error> sendFiles(const S3Store& store, std::span<const Upload> files,
                                     std::size_t jobs, StoreProgress& progress, Traffic& traffic,
                                     std::stop_token stop) {
    std::vector<FileState> states(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        states[i].upload = &files[i];
        if (needsMultipart(files[i].size))
            states[i].parts = planParts(files[i].size);
    }
    if (auto digested = digestParts(states, stop); !digested)
        return digested;
    return Sender(store, states, jobs, progress, traffic, std::move(stop)).run();
}

} // namespace vantorix::publish
