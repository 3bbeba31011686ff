// A local folder as the destination: every file is written again, while it is read for its
// digest, under a hidden temporary name and renamed into place, so that a web server serving
// the folder sees each file either as it was or whole.
#pragma once

#include "publish/destination.hpp"

#include <filesystem>
#include <vector>

namespace vantorix::publish {

class FolderDestination : public Destination {
  public:
    explicit FolderDestination(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::string name() const override { return folder_.string(); }
    std::optional<std::filesystem::path> publishedFolder() const override { return folder_; }
    Result<void> open(const std::vector<std::string>& relatives) override;
    // Nothing: every file is written again, so that the folder holds exactly this version's
    // bytes whatever happened to it since the last run.
    Result<Published> published(std::stop_token) override { return Published{}; }
    // Writes every file while it is read for its digest: one read for both.
    Result<StoredFiles> storeFiles(const std::vector<GameFile>& files, const Published& published,
                                   Interrupts& interrupts) override;
    // The object files there now: a file counts with its size, whatever bytes it holds.
    Result<ObjectSizes> storedObjects(std::stop_token stop) override;
    // Writes each object the folder lacks (storedObjects: the folder is read, not the history)
    // under a hidden name, renamed into place once its bytes have their digest.
    Result<StoredObjects> storeObjects(const std::vector<GameFile>& files,
                                       const std::vector<std::string>& digests,
                                       const Published& published,
                                       const std::optional<std::set<std::string>>& recorded,
                                       Interrupts& interrupts) override;
    Result<std::optional<std::string>> fetch(std::string_view relative, std::stop_token) override;
    // Makes the file's folder when it is missing.
    Result<std::unique_ptr<FileSink>> create(std::string_view relative, std::string_view,
                                             std::stop_token) override;
    Result<void> put(std::string_view relative, std::string_view bytes, std::string_view,
                     std::string_view, std::stop_token) override;
    Result<void> remove(std::string_view relative, std::stop_token) override;
    // Nothing beyond the files: they are written here, not sent.
    Result<void> settle() override;
    std::string trafficSummary() const override { return {}; }

  private:
    std::filesystem::path folder_;
};

} // namespace vantorix::publish
