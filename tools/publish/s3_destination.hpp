// A bucket in an S3-compatible store as the destination. Files are sent only once their
// digest is known, and only those that differ from the version.json published there.
#pragma once

#include "publish/destination.hpp"
#include "publish/s3_request.hpp"

#include <cstddef>

namespace vantorix::publish {

class S3Destination : public Destination {
  public:
    S3Destination(S3Store store, std::size_t jobs) : store_(std::move(store)), jobs_(jobs) {}

    std::string name() const override { return store_.location().text(); }
    // version.json and the pending list as they are in the bucket. A version.json the
    // launcher would refuse counts as none (every file is sent), with a warning.
    std::expected<Published, platform::Error> published(std::stop_token stop) override;
    std::expected<std::unique_ptr<FileSink>, platform::Error>
    sinkWhileHashing(const std::string&) override {
        return nullptr;
    }
    std::expected<void, platform::Error> put(std::span<const Upload> files, StoreProgress& progress,
                                             std::stop_token stop) override;
    std::expected<void, platform::Error> put(std::string_view relative, std::string_view bytes,
                                             std::string_view cacheControl,
                                             std::string_view contentType,
                                             std::stop_token stop) override;
    std::expected<void, platform::Error> remove(std::string_view relative,
                                                std::stop_token stop) override;
    std::string trafficSummary() const override;

  private:
    // One request, sent again (twice at most) when the store had a fault of its own or the
    // connection was lost. The error names the object.
    std::expected<S3Response, platform::Error> exchange(const S3Request& request,
                                                        std::stop_token stop);
    // A GET whose 404 (NoSuchKey) means "not there": nothing, rather than an error.
    std::expected<std::optional<std::string>, platform::Error> read(std::string_view relative,
                                                                    std::stop_token stop);

    S3Store store_;
    std::size_t jobs_;
    Traffic traffic_;
};

} // namespace vantorix::publish
