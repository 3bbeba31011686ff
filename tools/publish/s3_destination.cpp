/*
 * Reads, writes and deletes single objects in a bucket, and hands batches of files to sendFiles.
 * The single-object calls go through exchange, which repeats a request after a passing fault and
 * leaves it to its caller to judge the final status. published joins two such reads into the state
 * that decides what is sent next. Both routes count into the same traffic_, so the summary covers
 * them together.
 */
#include "publish/s3_destination.hpp"

#include "publish/s3_uploads.hpp"
#include "publish/upload_choice.hpp"
#include "net/errors.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

namespace vantorix::publish {
namespace {

// Counts the first try as well, so 3 allows two repeats.
constexpr int maxAttempts = 3;
constexpr std::chrono::seconds retryPause{1};

} // namespace

// A response comes back whatever its status once it is not worth repeating or the attempts are
// used up. Success here therefore means only that the store answered, and callers must still check
// the status.
std::expected<S3Response, platform::Error> S3Destination::exchange(const S3Request& request,
                                                                   std::stop_token stop) {
    const std::string object = store_.location().text() + "/" + request.relative;
    for (int attempt = 1;; ++attempt) {
        auto response = perform(store_, request, stop, traffic_);
        // With a response, its status and body decide; without one, only a network error earns
        // another try, so a cancelled request ends the loop at once.
        const bool again = attempt < maxAttempts &&
                           (response ? worthRetrying(response->status, response->body)
                                     : response.error().kind == platform::Error::Kind::network);
        if (!again) {
            if (!response)
                return std::unexpected(platform::Error{
                    response.error().kind, object + ": " + response.error().description});
            return response;
        }
        // A pause that a stop request cuts short.
        std::mutex mutex;
        std::unique_lock lock(mutex);
        // The predicate never holds, so a spurious wakeup cannot shorten the pause; only the
        // timeout or a stop ends it. The pauses last 1 s after the first attempt and 2 s after the
        // second. The mutex guards nothing and is there because the wait needs a lock.
        std::condition_variable_any().wait_for(lock, stop, retryPause * attempt,
                                               [] { return false; });
        // The wait returns false for a timeout and for a stop alike, so the token itself has to be
        // asked.
        if (stop.stop_requested())
            return std::unexpected(net::cancelled("the publish was interrupted"));
    }
}

std::expected<std::optional<std::string>, platform::Error>
S3Destination::read(std::string_view relative, std::stop_token stop) {
    auto response = exchange(S3Request("GET", std::string(relative)), stop);
    if (!response && response.error().kind != platform::Error::Kind::cancelled)
        return std::unexpected(
            platform::Error{response.error().kind, "cannot read " + response.error().description});
    // Only a cancelled error gets this far, and it passes on without the "cannot read" prefix.
    if (!response)
        return std::unexpected(response.error());
    // A missing bucket also answers 404. Taken as an absent object, it would look like a
    // destination where nothing has been published yet.
    if (response->status == 404 && xmlElement(response->body, "Code") != "NoSuchBucket")
        return std::nullopt;
    if (!response->ok())
        return std::unexpected(platform::Error{
            platform::Error::Kind::badServerResponse,
            "cannot read " + store_.location().text() + "/" + std::string(relative) + ": " +
                describeRefusal(response->status, response->body)});
    return std::move(response->body);
}

// Either object may be absent without an error: no version.json leaves the manifest empty, and no
// pending list leaves the set empty.
std::expected<Published, platform::Error> S3Destination::published(std::stop_token stop) {
    Published published;
    auto manifest = read("version.json", stop);
    if (!manifest)
        return std::unexpected(manifest.error());
    // The outer test asked whether the read worked; this one asks whether the object exists.
    if (*manifest) {
        auto reading = release::parseManifest(**manifest);
        if (reading.manifest)
            published.manifest = std::move(reading.manifest);
        else
            std::cerr << "vantorix-publish: warning: the launcher refuses the version.json in "
                      << name() << " (" << reading.reason << "); every file is sent again\n";
    }
    auto pending = read(pendingName, stop);
    if (!pending)
        return std::unexpected(pending.error());
    if (*pending) {
        auto paths = parsePending(**pending);
        if (paths) {
            published.pending = std::move(*paths);
        } else {
            // Unreadable, it can no longer say which files are in doubt: all of them are.
            std::cerr << "vantorix-publish: warning: " << name() << "/" << pendingName
                      << " does not parse; every file is sent again\n";
            // Without a manifest chooseUploads picks every file, so the set of doubtful paths is
            // no longer needed.
            published.manifest.reset();
        }
    }
    return published;
}

std::expected<void, platform::Error>
S3Destination::put(std::span<const Upload> files, StoreProgress& progress, std::stop_token stop) {
    // These requests do not pass through exchange; sendFiles does its own repeating.
    return sendFiles(store_, files, jobs_, progress, traffic_, std::move(stop));
}

std::expected<void, platform::Error>
S3Destination::put(std::string_view relative, std::string_view bytes, std::string_view cacheControl,
                   std::string_view contentType, std::stop_token stop) {
    S3Request request("PUT", std::string(relative));
    request.headers = {"Cache-Control: " + std::string(cacheControl),
                       "Content-Type: " + std::string(contentType)};
    // The request owns a copy of the bytes, so exchange can send the same body again on each
    // attempt.
    request.text = std::string(bytes);
    auto response = exchange(request, stop);
    if (!response)
        return std::unexpected(response.error());
    if (!response->ok())
        return std::unexpected(
            platform::Error{platform::Error::Kind::badServerResponse,
                            store_.location().text() + "/" + std::string(relative) + ": " +
                                describeRefusal(response->status, response->body)});
    return {};
}

std::expected<void, platform::Error> S3Destination::remove(std::string_view relative,
                                                           std::stop_token stop) {
    auto response = exchange(S3Request("DELETE", std::string(relative)), stop);
    if (!response)
        return std::unexpected(response.error());
    // A 404 counts as done, because the object is absent either way, for instance when an earlier
    // attempt deleted it but its answer was lost.
    if (!response->ok() && response->status != 404)
        return std::unexpected(
            platform::Error{platform::Error::Kind::badServerResponse,
                            store_.location().text() + "/" + std::string(relative) + ": " +
                                describeRefusal(response->status, response->body)});
    return {};
}

std::string S3Destination::trafficSummary() const {
    char text[96];
    // A megabyte is 1,000,000 bytes here, so 2,500,000 bytes print as "2.5 MB".
    std::snprintf(text, sizeof text, "%llu requests, %.1f MB sent",
                  static_cast<unsigned long long>(traffic_.requests.load()),
                  static_cast<double>(traffic_.bytesSent.load()) / 1e6);
    return text;
}

} // namespace vantorix::publish
