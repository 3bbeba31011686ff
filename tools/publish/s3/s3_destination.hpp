// A bucket in an S3-compatible store as the destination. Files are sent only once their
// digest is known, and only those that differ from the version.json published there.
#pragma once

#include "publish/destination.hpp"
#include "publish/options.hpp"
#include "publish/s3/s3_request.hpp"
#include "publish/s3/s3_uploads.hpp"

#include <cstddef>
#include <optional>
#include <set>

namespace vantorix::publish {

class S3Destination : public Destination {
  public:
    // Where the files go; the keys are read by open.
    S3Destination(S3Location location, StoreOptions options, std::size_t jobs)
        : location_(std::move(location)), options_(std::move(options)), jobs_(jobs) {}

    std::string name() const override { return location_.text(); }
    // None: the published files are in the bucket.
    std::optional<std::filesystem::path> publishedFolder() const override { return std::nullopt; }
    // Reads the keys from the environment; there are no folders to make in a bucket.
    Result<void> open(const std::vector<std::string>& relatives) override;
    // version.json and the pending list as they are in the bucket. A version.json the
    // launcher would refuse counts as none (every file is sent), with a warning.
    Result<Published> published(std::stop_token stop) override;
    // Hashes every file, then, while the bucket lists the files about to change as pending
    // (see sendChanged), sends those whose digest differs.
    Result<StoredFiles> storeFiles(const std::vector<GameFile>& files, const Published& published,
                                   Interrupts& interrupts) override;
    // Lists the object folder, a thousand keys a request.
    Result<ObjectSizes> storedObjects(std::stop_token stop) override;
    // Sends the missing objects as game files are sent, with objectCacheControl. A listing
    // takes a request per thousand objects, every release, however few changed: with a history
    // the objects it records count as stored, and only the others are sent, listed as pending
    // meanwhile. Should a run end before its version.json, the next one finds them pending and
    // lists the bucket instead.
    Result<StoredObjects> storeObjects(const std::vector<GameFile>& files,
                                       const std::vector<std::string>& digests,
                                       const Published& published,
                                       const std::optional<std::set<std::string>>& recorded,
                                       Interrupts& interrupts) override;
    Result<std::optional<std::string>> fetch(std::string_view relative,
                                             std::stop_token stop) override {
        return read(relative, stop);
    }
    // Collects the bytes and stores them in one PUT on commit.
    Result<std::unique_ptr<FileSink>>
    create(std::string_view relative, std::string_view contentType, std::stop_token stop) override;
    Result<void> put(std::string_view relative, std::string_view bytes,
                     std::string_view cacheControl, std::string_view contentType,
                     std::stop_token stop) override;
    Result<void> remove(std::string_view relative, std::stop_token stop) override;
    // One DeleteObjects request a thousand keys. Each key the store did not remove is named on
    // stderr with the store's reason, and fails the removal once its batch is done.
    Result<void> removeObjects(const std::vector<std::string>& relatives,
                               const std::function<void(const std::string&)>& removed,
                               std::stop_token stop) override;
    Result<void> settle() override { return {}; }
    std::string trafficSummary() const override;

  private:
    // One request, sent again (twice at most) when the store had a fault of its own or the
    // connection was lost. The error names the object.
    Result<S3Response> exchange(const S3Request& request, std::stop_token stop);
    // A GET whose 404 (NoSuchKey) means "not there": nothing, rather than an error.
    Result<std::optional<std::string>> read(std::string_view relative, std::stop_token stop);
    // Sends `uploads`. While they are being replaced, the bucket holds the list of them
    // (together with any an earlier unfinished run left): until version.json vouches for the
    // new bytes, those files may not hold what the published version.json says, and a later
    // run, whatever it publishes, must send them again. Says whether the list is there.
    Result<bool> sendChanged(const std::vector<Upload>& uploads, const Published& published,
                             Interrupts& interrupts);
    // Adds the keys of `uploads` to the pending list in the bucket (pending_).
    Result<void> listPending(const std::vector<Upload>& uploads, Interrupts& interrupts);
    // Sends `uploads` jobs_ at once, with a progress line on a terminal.
    Result<void> send(const std::vector<Upload>& uploads, Interrupts& interrupts);
    const S3Store& store() const { return *store_; }

    S3Location location_;
    StoreOptions options_;
    std::size_t jobs_;
    std::optional<S3Store> store_; // from open on
    Traffic traffic_;
    std::set<std::string> pending_; // the pending list as the bucket holds it now
};

} // namespace vantorix::publish
