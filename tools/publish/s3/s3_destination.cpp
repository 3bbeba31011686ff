/*
 * Publishes to a bucket of an S3 store: reads back what stands there, sends game files, patches
 * and objects, and removes old ones. open() has to succeed first, since it builds the store that
 * requests go through. Single requests pass through exchange(), which retries, while bulk uploads
 * go through send(). published() fills pending_, the names whose stored bytes are in doubt, and
 * listPending() adds to it and writes it out ahead of the uploads, so published() must run before
 * storeFiles() or storeObjects().
 */
#include "publish/s3/s3_destination.hpp"

#include "platform/environment.hpp"
#include "publish/hashing.hpp"
#include "publish/names.hpp"
#include "publish/objects.hpp"
#include "publish/progress.hpp"
#include "publish/s3/s3_credentials.hpp"
#include "publish/s3/s3_uploads.hpp"
#include "publish/s3/upload_choice.hpp"
#include "server/mime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

namespace vantorix::publish {
namespace {

// The first try counts too: a request that keeps failing is sent three times, with pauses of 1 and
// 2 seconds in between.
constexpr int maxAttempts = 3;
constexpr std::chrono::seconds retryPause{1};

// A patch, collected whole and stored in one PUT on commit.
class ObjectSink : public FileSink {
  public:
    ObjectSink(Destination& destination, std::string relative, std::string contentType,
               std::stop_token stop)
        : destination_(destination), relative_(std::move(relative)),
          contentType_(std::move(contentType)), stop_(std::move(stop)) {}
    // Only gathers the bytes in memory; nothing reaches the store until commit(), so a sink
    // dropped before that leaves the store as it was.
    Result<void> write(std::span<const std::byte> bytes) override {
        bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    Result<void> commit() override {
        return destination_.put(relative_, bytes_, gameFileCacheControl, contentType_, stop_);
    }

  private:
    // A reference, so the destination must outlive the sink.
    Destination& destination_;
    std::string relative_;
    std::string contentType_;
    std::stop_token stop_;
    std::string bytes_;
};

// The game files to send, with what a store keeps beside their bytes.
std::vector<Upload> uploadsOf(const std::vector<GameFile>& files,
                              const std::vector<std::string>& digests, const Published& published) {
    std::vector<std::string> relatives;
    for (const GameFile& file : files)
        relatives.push_back(file.relative);
    std::vector<Upload> uploads;
    // The chosen numbers index files and digests alike, so both must have the same order and
    // length.
    for (const std::size_t i : chooseUploads(relatives, digests, published)) {
        const std::filesystem::path name(files[i].relative);
        // "a/b.png" gives "png". A name without an extension is handled apart because substr(1) on
        // an empty string throws.
        const std::string extension =
            name.has_extension() ? name.extension().string().substr(1) : std::string();
        uploads.push_back(Upload{files[i].relative, files[i].source, files[i].size, digests[i],
                                 server::mime(extension), files[i].content});
    }
    return uploads;
}

} // namespace

Result<void> S3Destination::open(const std::vector<std::string>&) {
    auto credentials = credentialsFrom(platform::processEnvironment(), options_.region);
    if (!credentials)
        return std::unexpected(std::move(credentials.error()));
    // The region is read here, before the credentials are moved into the store below.
    std::string endpoint =
        options_.endpoint.empty() ? defaultEndpoint(credentials->region) : options_.endpoint;
    store_.emplace(std::move(endpoint), location_, std::move(*credentials));
    return {};
}

// Returns an answer of any status as a value, even a refusal that was still worth retrying on the
// last attempt, so callers check the status themselves. An error means that no answer came or that
// the run was stopped.
Result<S3Response> S3Destination::exchange(const S3Request& request, std::stop_token stop) {
    const std::string object = name() + "/" + request.relative;
    for (int attempt = 1;; ++attempt) {
        auto response = perform(store(), request, stop, traffic_);
        // An answer is judged by its status and body, a missing one by the kind of error: only a
        // lost connection is tried again, so an interruption ends the loop at once.
        const bool again =
            attempt < maxAttempts && (response ? worthRetrying(response->status, response->body)
                                               : response.error().kind == Error::Kind::connection);
        if (!again) {
            if (!response)
                return std::unexpected(
                    Error{response.error().kind, object + ": " + response.error().description});
            return response;
        }
        // A pause that a stop request cuts short.
        std::mutex mutex;
        std::unique_lock lock(mutex);
        // Nothing notifies this and the predicate stays false, so the wait ends by time or by the
        // stop token. Only condition_variable_any has a wait that takes a token.
        std::condition_variable_any().wait_for(lock, stop, retryPause * attempt,
                                               [] { return false; });
        if (stop.stop_requested())
            return std::unexpected(interruptedError());
    }
}

Result<std::optional<std::string>> S3Destination::read(std::string_view relative,
                                                       std::stop_token stop) {
    auto response = exchange(S3Request("GET", std::string(relative)), stop);
    // exchange() has already put the object's name in the text, so only the verb is added. An
    // interruption passes on unchanged below, as it says nothing about the object.
    if (!response && response.error().kind != Error::Kind::interrupted)
        return std::unexpected(
            Error{response.error().kind, "cannot read " + response.error().description});
    if (!response)
        return std::unexpected(response.error());
    // A missing object is a normal result, for instance before the first publish. A missing bucket
    // also answers 404 but has to be an error, or it would pass for an empty store.
    if (response->status == 404 && xmlElement(response->body, "Code") != "NoSuchBucket")
        return std::nullopt;
    if (!response->ok())
        return std::unexpected(
            Error{Error::Kind::store, "cannot read " + name() + "/" + std::string(relative) + ": " +
                                          describeRefusal(response->status, response->body)});
    return std::move(response->body);
}

// An absent object leaves its part of the result empty, and one that does not parse costs a
// warning and a full upload. A failed read is an error, because going on would treat unknown
// contents as absent.
Result<Published> S3Destination::published(std::stop_token stop) {
    Published published;
    auto manifest = read("version.json", stop);
    if (!manifest)
        return std::unexpected(manifest.error());
    if (*manifest) {
        auto reading = release::parseManifest(**manifest);
        if (reading)
            published.manifest = std::move(*reading);
        else
            std::cerr << "vantorix-publish: warning: the launcher refuses the version.json in "
                      << name() << " (" << reading.error().description
                      << "); every file is sent again\n";
    }
    auto pending = read(pendingName, stop);
    if (!pending)
        return std::unexpected(pending.error());
    if (*pending) {
        auto paths = parsePending(**pending);
        if (paths) {
            published.pending = std::move(*paths);
            // Kept so that listPending() can carry these names over when it overwrites the list.
            pending_ = published.pending;
        } else {
            // Unreadable, it can no longer say which files are in doubt: all of them are.
            std::cerr << "vantorix-publish: warning: " << name() << "/" << pendingName
                      << " does not parse; every file is sent again\n";
            // Without a manifest there is nothing to compare the local files with, which brings
            // about the full upload.
            published.manifest.reset();
        }
    }
    return published;
}

Result<StoredFiles> S3Destination::storeFiles(const std::vector<GameFile>& files,
                                              const Published& published, Interrupts& interrupts) {
    auto digests = hashFiles(files, {}, interrupts, ProgressDisplay(outputIsTerminal()));
    if (!digests)
        return std::unexpected(digests.error());
    const std::vector<Upload> uploads = uploadsOf(files, *digests, published);
    const auto listed = sendChanged(uploads, published, interrupts);
    if (!listed)
        return std::unexpected(listed.error());
    // The digests can be moved out only now, since uploadsOf() reads them above.
    StoredFiles stored{std::move(*digests), uploads.size(), 0, *listed};
    for (const Upload& upload : uploads)
        stored.sentBytes += upload.size;
    return stored;
}

// Writes the union of the names already pending and those about to be sent. If pending_ holds a
// and the uploads are b and c, the store gets a, b and c; writing just b and c would forget that
// an earlier run left a in doubt.
Result<void> S3Destination::listPending(const std::vector<Upload>& uploads,
                                        Interrupts& interrupts) {
    std::set<std::string> pending = pending_;
    for (const Upload& upload : uploads)
        pending.insert(upload.relative);
    const std::string text = pendingText(pending);
    const auto listed = interrupts.runStep([&](std::stop_token stop) {
        return put(pendingName, text, manifestCacheControl, "application/json", stop);
    });
    if (!listed)
        return std::unexpected(listed.error());
    // Changed only after the PUT has gone through, so a failed write leaves pending_ as it was.
    pending_ = std::move(pending);
    return {};
}

Result<bool> S3Destination::sendChanged(const std::vector<Upload>& uploads,
                                        const Published& published, Interrupts& interrupts) {
    // The list matters when there is a manifest to compare with: a run cut off midway leaves files
    // that no longer match it, and the list names them. With no uploads, nothing new comes into
    // doubt.
    const bool listPending = published.manifest && !uploads.empty();
    // The list goes out before the first file. The other way round, a stop in between would leave
    // changed files that nothing marks. The this-> is needed because the local bool hides the
    // method.
    if (listPending)
        if (const auto listed = this->listPending(uploads, interrupts); !listed)
            return std::unexpected(listed.error());

    if (const auto sent = send(uploads, interrupts); !sent)
        return std::unexpected(sent.error());
    // True when a list was written just now or when published() read one with names in it, even if
    // this run sent nothing.
    return listPending || !published.pending.empty();
}

Result<void> S3Destination::send(const std::vector<Upload>& uploads, Interrupts& interrupts) {
    // The uploads count into this while tick reads it, so it has to live until runStep returns.
    StoreProgress progress;
    std::uint64_t totalBytes = 0;
    for (const Upload& upload : uploads)
        totalBytes += upload.size;
    const ProgressDisplay display(outputIsTerminal());
    // Stays empty when the display is off, and then nothing is drawn.
    std::function<void()> tick;
    if (display.enabled())
        tick = [&] {
            display.draw(
                {progress.bytes.load(), totalBytes, progress.files.load(), uploads.size(), 0});
        };
    const auto sent = interrupts.runStep(
        [&](std::stop_token stop) {
            return sendFiles(store(), uploads, jobs_, progress, traffic_, stop);
        },
        tick);
    // Done before the result is passed on, so an error message does not land on the progress line.
    display.clear();
    return sent;
}

// Asks for the object folder page by page and maps object paths, relative to the destination, to
// their stored sizes. A single failed page fails the whole listing, since a partial one would make
// stored objects look missing.
Result<ObjectSizes> S3Destination::storedObjects(std::stop_token stop) {
    ObjectSizes stored;
    // Keys come back whole, prefix and all.
    const std::string folderKey = location_.key(objectFolder);
    // If this is "game/", the key "game/x/y" is kept as "x/y", the same relative form that
    // objectPath() gives.
    const std::string strip = location_.key("");
    std::optional<std::string> token;
    do {
        S3Request request("GET", "");
        // A listing is asked of the bucket and not of an object, hence the empty relative name.
        request.bucketRoot = true;
        // The parameters stand in name order (continuation-token, list-type, prefix), the order in
        // which a Signature Version 4 request is signed.
        request.query = (token ? "continuation-token=" + uriEncode(*token, false) + "&" : "") +
                        "list-type=2&prefix=" + uriEncode(folderKey, false);
        auto response = exchange(request, stop);
        if (!response)
            return std::unexpected(response.error());
        if (!response->ok())
            return std::unexpected(Error{
                Error::Kind::store, "cannot list " + name() + "/" + std::string(objectFolder) +
                                        ": " + describeRefusal(response->status, response->body)});
        auto listing = parseListing(response->body);
        if (!listing)
            return std::unexpected(Error{Error::Kind::store, "cannot list " + name() + "/" +
                                                                 std::string(objectFolder) +
                                                                 ": the store's answer does not "
                                                                 "parse"});
        for (auto& [key, size] : listing->objects) {
            if (!key.starts_with(strip))
                continue;
            std::string relative = key.substr(strip.size());
            // Something else lying under the folder, whose name is not an object path, is left
            // out.
            if (objectDigest(relative))
                stored.emplace(std::move(relative), size);
        }
        // The last page carries no token, which ends the loop.
        token = std::move(listing->next);
    } while (token);
    return stored;
}

Result<StoredObjects>
S3Destination::storeObjects(const std::vector<GameFile>& files,
                            const std::vector<std::string>& digests, const Published& published,
                            const std::optional<std::set<std::string>>& recorded,
                            Interrupts& interrupts) {
    StoredObjects result;
    result.pendingListed = !published.pending.empty();
    // One pending object path is enough to cause doubt; pending names of other files have no
    // bearing on the objects.
    const bool inDoubt = std::ranges::any_of(published.pending, [](const std::string& relative) {
        return objectDigest(relative).has_value();
    });
    // The recorded digests save the listing requests, but they cannot tell whether a pending
    // object arrived whole. In that case, or with no record at all, the store itself is asked.
    const bool trusted = recorded && !inDoubt;
    ObjectSizes stored;
    if (trusted) {
        // Equal digests mean equal content, so the local file's size serves as the size of the
        // stored object.
        for (std::size_t i = 0; i < files.size(); ++i)
            if (recorded->contains(digests[i]))
                stored.emplace(objectPath(digests[i]), files[i].size);
    } else {
        auto listed = interrupts.runStep([&](std::stop_token stop) { return storedObjects(stop); });
        if (!listed)
            return std::unexpected(listed.error());
        stored = std::move(*listed);
    }

    std::vector<Upload> uploads;
    for (const std::size_t i : missingObjects(files, digests, stored)) {
        uploads.push_back(Upload{objectPath(digests[i]), files[i].source, files[i].size, digests[i],
                                 std::string(objectContentType), files[i].content,
                                 std::string(objectCacheControl)});
        result.sentBytes += files[i].size;
    }
    result.sentObjects = uploads.size();
    // pendingListed can still be true here, from a list that an earlier run left.
    if (uploads.empty())
        return result;
    // Objects the history does not record yet: until it does, only this list says they may be
    // there, half sent or whole.
    if (trusted) {
        if (const auto listed = listPending(uploads, interrupts); !listed)
            return std::unexpected(listed.error());
        result.pendingListed = true;
    }
    if (const auto sent = send(uploads, interrupts); !sent)
        return std::unexpected(sent.error());
    return result;
}

Result<std::unique_ptr<FileSink>> S3Destination::create(std::string_view relative,
                                                        std::string_view contentType,
                                                        std::stop_token stop) {
    return std::make_unique<ObjectSink>(*this, std::string(relative), std::string(contentType),
                                        std::move(stop));
}

// Serves both the pending list and ObjectSink::commit(). The request holds its own copy of the
// whole text, so exchange() can send it again after a failure.
Result<void> S3Destination::put(std::string_view relative, std::string_view bytes,
                                std::string_view cacheControl, std::string_view contentType,
                                std::stop_token stop) {
    S3Request request("PUT", std::string(relative));
    request.headers = {"Cache-Control: " + std::string(cacheControl),
                       "Content-Type: " + std::string(contentType)};
    request.text = std::string(bytes);
    auto response = exchange(request, stop);
    if (!response)
        return std::unexpected(response.error());
    if (!response->ok())
        return std::unexpected(
            Error{Error::Kind::store, name() + "/" + std::string(relative) + ": " +
                                          describeRefusal(response->status, response->body)});
    return {};
}

Result<void> S3Destination::remove(std::string_view relative, std::stop_token stop) {
    auto response = exchange(S3Request("DELETE", std::string(relative)), stop);
    if (!response)
        return std::unexpected(response.error());
    // A 404 counts as success: the object is already gone, so repeating a removal does no harm.
    if (!response->ok() && response->status != 404)
        return std::unexpected(
            Error{Error::Kind::store, name() + "/" + std::string(relative) + ": " +
                                          describeRefusal(response->status, response->body)});
    return {};
}

// Removes in batches and calls removed for the names that went, also those of a batch that failed
// in part. The first batch with a failure ends the work, so later names are neither sent nor
// reported.
Result<void> S3Destination::removeObjects(const std::vector<std::string>& relatives,
                                          const std::function<void(const std::string&)>& removed,
                                          std::stop_token stop) {
    for (std::size_t from = 0; from < relatives.size(); from += deleteBatchLimit) {
        if (stop.stop_requested())
            return std::unexpected(interruptedError());
        // With a limit of 1000, 2500 names would go as 1000, 1000 and 500. The min is needed
        // because a subspan must not reach past the end.
        const auto batch =
            std::span(relatives).subspan(from, std::min(deleteBatchLimit, relatives.size() - from));
        std::vector<std::string> keys;
        for (const std::string& relative : batch)
            keys.push_back(location_.key(relative));
        S3Request request("POST", "");
        request.bucketRoot = true;
        // The equals sign stays although there is no value, because a signed query writes an empty
        // parameter that way.
        request.query = "delete=";
        request.text = deleteObjectsBody(keys);
        // The digest covers the exact body, so request.text must be final before this line.
        request.headers = {"Content-MD5: " + contentMd5(request.text),
                           "Content-Type: application/xml"};
        auto response = exchange(request, stop);
        if (!response)
            return std::unexpected(response.error());
        const std::string what = "cannot remove objects from " + name() + ": ";
        if (!response->ok())
            return std::unexpected(Error{Error::Kind::store,
                                         what + describeRefusal(response->status, response->body)});
        const auto failures = parseDeleteFailures(response->body);
        if (!failures)
            return std::unexpected(
                Error{Error::Kind::store, what + "the store's answer does not parse"});

        // Holds views into the strings of failures, which therefore must stay alive and unchanged
        // until the loop below is done.
        std::set<std::string_view> failed;
        for (const DeleteFailure& failure : *failures) {
            // A key of this batch is shown as it was sent; anything else the store names, quoted.
            const bool sent = std::ranges::find(keys, failure.key) != keys.end();
            failed.insert(failure.key);
            std::cerr << "vantorix-publish: cannot remove s3://" << location_.bucket << "/"
                      << (sent ? failure.key : displayName(failure.key)) << ": "
                      << (failure.code.empty() ? std::string("the store gave no reason")
                                               : describeStoreCode(failure.code, failure.message))
                      << "\n";
        }
        // keys and batch run in step, so keys[i] is the full key of batch[i]. The names are
        // reported before the error return below, so the caller also hears of what was removed
        // from a batch that failed in part.
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (!failed.contains(keys[i]))
                removed(batch[i]);
        if (!failures->empty())
            return std::unexpected(Error{
                Error::Kind::store, "the store did not remove " + std::to_string(failures->size()) +
                                        (failures->size() == 1 ? " object" : " objects") + " of " +
                                        name() + " (named above)"});
    }
    return {};
}

std::string S3Destination::trafficSummary() const {
    char text[96];
    // A megabyte is a million bytes here: 12 requests and 1540000 bytes give "12 requests, 1.5 MB
    // sent".
    std::snprintf(text, sizeof text, "%llu requests, %.1f MB sent",
                  static_cast<unsigned long long>(traffic_.requests.load()),
                  static_cast<double>(traffic_.bytesSent.load()) / 1e6);
    return text;
}

} // namespace vantorix::publish
