// One changed file of the download step made from a patch: the patch is fetched like any file
// (streamed to disk, checked against its own SHA-256 from the index), then applied to the
// file's current content into the staging folder. It takes a transfer slot and counts toward
// progress as the file it makes.
#pragma once

#include "platform/error.hpp"
#include "updater/disk_budget.hpp"
#include "updater/download_job.hpp"
#include "updater/patch_plan.hpp"
#include "updater/transfer.hpp"

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vantorix::updater {

class PatchTransfer {
  public:
    // Sets up the request for the patch of `path`. The patch goes into a hidden folder of
    // the staging folder of its own, named from `slot`, a number no other running patch has.
    static std::expected<std::unique_ptr<PatchTransfer>, platform::Error>
    begin(const DownloadJob& job, const std::string& path, const PlannedPatch& patch,
          std::size_t slot, DiskBudget& budget);

    PatchTransfer(const PatchTransfer&) = delete;
    PatchTransfer& operator=(const PatchTransfer&) = delete;
    ~PatchTransfer();

    CURL* handle() const { return transfer_->handle(); }
    std::int64_t received() const { return transfer_->received(); }
    std::optional<std::int64_t> length() const { return transfer_->length(); }

    // Judges the patch's transfer as Transfer::finish does, then applies it: the file is in
    // the staging folder with the manifest's digest, or nothing of it is, and the error says
    // why. The patch itself is removed either way.
    std::expected<void, platform::Error> finish(CURLcode result, std::stop_token stop);

    // Abandons it; nothing is left behind. The handle must be off its multi.
    void discard();

  private:
    PatchTransfer(const DownloadJob& job, const std::string& path, const PlannedPatch& patch,
                  std::size_t slot, DiskBudget& budget);

    const DownloadJob& job_;
    const std::string& path_;
    const PlannedPatch patch_;
    DiskBudget& budget_;
    const std::filesystem::path work_;
    // The patch as a download of its own: its URL path, and the digest it must have.
    const std::string patchPath_;
    const std::map<std::string, std::string> patchFiles_;
    const DownloadJob patchJob_;
    std::unique_ptr<Transfer> transfer_;
};

} // namespace vantorix::updater
