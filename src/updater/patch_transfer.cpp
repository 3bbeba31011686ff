/*
 * Makes one file by downloading a patch and applying it to content already on disk. begin() treats
 * the patch as a one-file download job with a staging folder of its own; finish() judges that
 * transfer, applies the patch on the calling thread and compares the outcome with the manifest.
 * The job, the path and the budget are held by reference and must outlive the object.
 */
#include "updater/patch_transfer.hpp"

#include "updater/errors.hpp"
#include "updater/patch_apply.hpp"
#include "updater/updater.hpp"

namespace vantorix::updater {

// Members are initialised in the order the header declares them: patchJob_ is built from work_ and
// patchFiles_, so it must stay below both.
PatchTransfer::PatchTransfer(const DownloadJob& job, const std::string& path,
                             const PlannedPatch& patch, std::size_t slot, DiskBudget& budget)
    : job_(job), path_(path), patch_(patch), budget_(budget),
      // Hidden, so that it could never be taken for a game file; removed before the swap.
      work_(job.staging / (".patch-" + std::to_string(slot))), patchPath_("/" + patch.entry.url),
      patchFiles_{{patchPath_, patch.entry.sha256}}, patchJob_{job.source, work_,   patchFiles_, job.fm,
                                                               job.limits,  nullptr, job.connections} {}

// Also cleans up when begin() fails after construction.
PatchTransfer::~PatchTransfer() {
    (void)job_.fm.remove(work_);
}

std::expected<std::unique_ptr<PatchTransfer>, platform::Error>
PatchTransfer::begin(const DownloadJob& job, const std::string& path, const PlannedPatch& patch,
                     std::size_t slot, DiskBudget& budget) {
    std::unique_ptr<PatchTransfer> made(new PatchTransfer(job, path, patch, slot, budget));
    auto transfer = Transfer::begin(made->patchJob_, made->patchPath_, budget);
    if (!transfer)
        return std::unexpected(std::move(transfer.error()));
    made->transfer_ = std::move(*transfer);
    return made;
}

std::expected<void, platform::Error> PatchTransfer::finish(CURLcode result, std::stop_token stop) {
    if (auto fetched = transfer_->finish(result); !fetched) {
        (void)job_.fm.remove(work_);
        return fetched;
    }
    const auto target = Updater::locate(job_.staging, path_);
    // From here on the target may exist in part, so a failure removes it along with the patch;
    // before this only the patch folder needed to go.
    const auto fail = [&](platform::Error error) {
        (void)job_.fm.remove(work_);
        (void)job_.fm.remove(target);
        return std::unexpected(std::move(error));
    };
    if (auto made = job_.fm.createFolder(target.parent_path()); !made)
        return fail(std::move(made.error()));
    const auto digest = applyPatch(patch_.base, Updater::locate(work_, patchPath_), target, budget_,
                                   std::move(stop));
    if (!digest)
        return fail(digest.error());
    // The result counts only with the manifest's digest, like any download.
    const auto listed = job_.files.find(path_);
    // A path the job does not list counts as a failure, tested first so that end() is never
    // dereferenced.
    if (listed == job_.files.end() || *digest != listed->second)
        return fail(badServerResponse(path_));
    (void)job_.fm.remove(work_);
    return {};
}

void PatchTransfer::discard() {
    transfer_->discard();
    (void)job_.fm.remove(work_);
}

} // namespace vantorix::updater
