// One changed file of the download step made from a patch: the patch is fetched like any file
// (streamed to disk, no longer than the index's size for it, checked against its own SHA-256
// from the index), then applied to the file's current content into the staging folder, on a
// thread of its own so that the other transfers keep moving. It takes a transfer slot until it
// is judged, and counts toward progress as the file it makes. Everything but the application
// itself runs on the thread that drives the transfers.
#pragma once

#include "updater/fetch/errors.hpp"
#include "updater/fetch/disk_budget.hpp"
#include "updater/fetch/download_job.hpp"
#include "updater/patch/patch_apply.hpp"
#include "updater/patch/patch_plan.hpp"
#include "updater/fetch/transfer.hpp"
#include "updater/patch/worker.hpp"

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <expected>
#include <filesystem>
#include <functional>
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
    static std::expected<std::unique_ptr<PatchTransfer>, Error>
    begin(const DownloadJob& job, const std::string& path, const PlannedPatch& patch,
          std::size_t slot, DiskBudget& budget);

    PatchTransfer(const PatchTransfer&) = delete;
    PatchTransfer& operator=(const PatchTransfer&) = delete;
    ~PatchTransfer();

    CURL* handle() const { return transfer_->handle(); }
    std::int64_t received() const { return transfer_->received(); }
    std::optional<std::int64_t> length() const { return transfer_->length(); }

    // Judges the patch's transfer as Transfer::finish does, reads the patch's header (which
    // must declare the index's target size, when it gives one) and claims room for the file
    // it makes. On failure the patch is removed and the error says why; otherwise apply()
    // comes next.
    std::expected<void, Error> fetched(CURLcode result);

    // Starts applying the fetched patch on a thread of its own, which calls `ended` (from that
    // thread) once it is over. A stop request on `stop`, or discard(), ends it promptly. When
    // no thread can be had, the patch is removed and the error says so.
    std::expected<void, Error> apply(std::stop_token stop, std::function<void()> ended);
    // Whether apply() was called, and finish() not yet.
    bool applying() const { return state_ == State::applying; }
    // Whether the application is over and finish() may judge it.
    bool applied() const { return state_ == State::applying && application_->over(); }

    // Once applied(): the file is in the staging folder with the manifest's digest, or nothing
    // of it is, and the error says why. The patch itself is removed either way.
    std::expected<void, Error> finish();

    // Abandons it, stopping and waiting for an application under way; nothing is left behind.
    // The handle must be off its multi.
    void discard();

  private:
    // Its life, one step after another; any step may fail, and discard() ends it from any.
    enum class State {
        fetching, // the patch is on its way
        fetched,  // the patch is judged and room for the file claimed; apply() comes next
        applying, // on a thread of its own
        made,     // the file is in the staging folder with the manifest's digest
        failed,   // nothing of it is left
    };
    static constexpr bool allowed(State from, State to);
    void enter(State next) noexcept;

    PatchTransfer(const DownloadJob& job, const std::string& path, const PlannedPatch& patch,
                  std::size_t slot, DiskBudget& budget);

    // Removes the patch and the file it was making, and lets go of the room claimed for it.
    void drop();

    const DownloadJob& job_;
    const std::string& path_;
    const PlannedPatch patch_;
    DiskBudget& budget_;
    const std::filesystem::path work_;
    const std::filesystem::path target_;
    // The patch as a download of its own: its URL path, and the digest it must have.
    const std::string patchPath_;
    const std::map<std::string, std::string> patchFiles_;
    const DownloadJob patchJob_;
    State state_ = State::fetching;
    std::unique_ptr<Transfer> transfer_;
    PatchFrame frame_;
    std::uint64_t claimed_ = 0; // room held for the file being made
    // While applying. Last: stopped and joined before anything it uses goes.
    std::unique_ptr<Worker<std::expected<std::string, Error>>> application_;
};

} // namespace vantorix::updater
