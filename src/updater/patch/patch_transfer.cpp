#include "updater/patch/patch_transfer.hpp"

#include "updater/fetch/errors.hpp"
#include "updater/patch/patch_apply.hpp"
#include "release/paths.hpp"

#include <cassert>
#include <cerrno>
#include <utility>

namespace vantorix::updater {

PatchTransfer::PatchTransfer(const DownloadJob& job, const std::string& path,
                             const PlannedPatch& patch, std::size_t slot, DiskBudget& budget)
    : job_(job), path_(path), patch_(patch), budget_(budget),
      // Hidden, so that it could never be taken for a game file; removed before the swap.
      work_(job.staging / (".patch-" + std::to_string(slot))),
      target_(release::locate(job.staging, path)),
      patchPath_("/" + patch.entry.url), patchFiles_{{patchPath_, patch.entry.sha256}},
      // The patch comes from its own address in the index, whatever the release's layout,
      // and at the step's pace.
      patchJob_{.source = job.source,
                .staging = work_,
                .files = patchFiles_,
                .fm = job.fm,
                .limits = job.limits,
                .store = nullptr,
                .connections = job.connections,
                .pacer = job.pacer} {}

constexpr bool PatchTransfer::allowed(State from, State to) {
    // Any step may fail, and discard() ends it from any.
    if (to == State::failed)
        return true;
    switch (from) {
    case State::fetching:
        return to == State::fetched;
    case State::fetched:
        return to == State::applying;
    case State::applying:
        return to == State::made;
    case State::made:
    case State::failed:
        return false;
    }
    return false;
}

void PatchTransfer::enter(State next) noexcept {
    assert(allowed(state_, next));
    state_ = next;
}

PatchTransfer::~PatchTransfer() {
    // The application ends before the files it reads and writes go.
    application_.reset();
    (void)job_.fm.remove(work_);
    budget_.release(claimed_);
}

std::expected<std::unique_ptr<PatchTransfer>, Error>
PatchTransfer::begin(const DownloadJob& job, const std::string& path, const PlannedPatch& patch,
                     std::size_t slot, DiskBudget& budget) {
    std::unique_ptr<PatchTransfer> made(new PatchTransfer(job, path, patch, slot, budget));
    auto transfer = Transfer::begin(made->patchJob_, made->patchPath_, budget);
    if (!transfer)
        return std::unexpected(std::move(transfer.error()));
    made->transfer_ = std::move(*transfer);
    // The patch costs what the index says, not what the server sends.
    made->transfer_->limitBody(patch.entry.size);
    return made;
}

std::expected<void, Error> PatchTransfer::fetched(CURLcode result) {
    const auto fail = [&](Error error) {
        (void)job_.fm.remove(work_);
        enter(State::failed);
        return std::unexpected(std::move(error));
    };
    if (auto fetched = transfer_->finish(result); !fetched)
        return fail(std::move(fetched.error()));
    const auto frame =
        readPatchFrame(patch_.base, release::locate(work_, patchPath_), patch_.entry.targetSize);
    if (!frame)
        return fail(frame.error());
    // Claimed here, on the thread that owns the budget: the application writes no more.
    if (auto room = budget_.claim(frame->size); !room)
        return fail(std::move(room.error()));
    frame_ = *frame;
    claimed_ = frame->size;
    if (auto made = job_.fm.createFolder(target_.parent_path()); !made) {
        drop();
        return std::unexpected(std::move(made.error()));
    }
    enter(State::fetched);
    return {};
}

std::expected<void, Error> PatchTransfer::apply(std::stop_token stop, std::function<void()> ended) {
    try {
        auto work =
            [base = patch_.base, patch = release::locate(work_, patchPath_), target = target_,
             frame = frame_](std::stop_token stop) noexcept -> std::expected<std::string, Error> {
            try {
                return applyPatch(base, patch, target, frame, std::move(stop));
            } catch (...) {
                return std::unexpected(platform::fileError(target, ENOMEM));
            }
        };
        application_ = std::make_unique<Worker<std::expected<std::string, Error>>>(
            std::move(stop), std::move(work), std::move(ended));
        enter(State::applying);
        return {};
    } catch (...) {
        // No memory, or no thread to be had: the file is fetched whole instead.
        drop();
        return std::unexpected(platform::fileError(target_, EAGAIN));
    }
}

std::expected<void, Error> PatchTransfer::finish() {
    const auto digest = application_->take();
    application_.reset();
    if (!digest) {
        drop();
        return std::unexpected(digest.error());
    }
    // The result counts only with the manifest's digest, like any download.
    const auto listed = job_.files.find(path_);
    if (listed == job_.files.end() || *digest != listed->second) {
        drop();
        return std::unexpected(badServerResponse(path_));
    }
    budget_.wrote(claimed_);
    claimed_ = 0;
    (void)job_.fm.remove(work_);
    enter(State::made);
    return {};
}

void PatchTransfer::drop() {
    application_.reset();
    (void)job_.fm.remove(work_);
    (void)job_.fm.remove(target_);
    budget_.release(claimed_);
    claimed_ = 0;
    enter(State::failed);
}

void PatchTransfer::discard() {
    // The application stops before the patch it reads goes.
    application_.reset();
    transfer_->discard();
    drop();
}

} // namespace vantorix::updater
