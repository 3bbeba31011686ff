// A local folder as the destination: every file is written while it is read for its digest,
// under a hidden temporary name and renamed into place, so that a web server serving the
// folder sees each file either as it was or whole.
#pragma once

#include "publish/destination.hpp"

#include <filesystem>
#include <vector>

namespace vantorix::publish {

class FolderDestination : public Destination {
  public:
    explicit FolderDestination(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Every folder is made before the workers start, so that they only ever create files.
    std::expected<void, platform::Error> makeFolders(const std::vector<std::string>& relatives);

    std::string name() const override { return folder_.string(); }
    // Nothing: every file is written again, so that the folder holds exactly this version's
    // bytes whatever happened to it since the last run.
    std::expected<Published, platform::Error> published(std::stop_token) override {
        return Published{};
    }
    std::expected<std::unique_ptr<FileSink>, platform::Error>
    sinkWhileHashing(const std::string& relative) override;
    // Never given a file: each one was written while it was hashed.
    std::expected<void, platform::Error> put(std::span<const Upload> files, StoreProgress& progress,
                                             std::stop_token stop) override;
    // The web server in front of the folder chooses the headers; `cacheControl` and
    // `contentType` are for stores that keep them with the object.
    std::expected<void, platform::Error> put(std::string_view relative, std::string_view bytes,
                                             std::string_view cacheControl,
                                             std::string_view contentType,
                                             std::stop_token stop) override;
    std::expected<void, platform::Error> remove(std::string_view relative,
                                                std::stop_token stop) override;

  private:
    std::filesystem::path folder_;
};

} // namespace vantorix::publish
