// The update that runs once per launch: check, compare, show the screen, apply, log, play.
// Its steps run on the main thread; the check, change detection and apply run on threads of
// their own and report back there. A skip either cancels whichever of them runs, or lets the
// update go on in the background while the game plays: its files then come into the download
// store, at a gentle pace, and install at the next start.
#pragma once

#include "app/background.hpp"
#include "app/update_steps.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::app {

// What the flow shows and reports; the launcher's shell implements it. Every call comes on the
// main thread, and `ended` exactly once per flow, whatever happened.
class UpdateListener {
  public:
    // The live folder is being verified in full before anything is served (settle.hpp):
    // `done` of `total` files are checked. Reports that come faster than the main loop takes
    // them are merged.
    virtual void updateVerifying(long long done, long long total) = 0;
    // Comparing the installed files with the manifest is taking a while (a game of very many
    // files): the update screen may show, so that the player can skip.
    virtual void updateComparing() = 0;
    // Files are about to be downloaded: the update screen counts `total` of them.
    virtual void updateStarted(long long total) = 0;
    // `done` of `total` files are in and verified, and `fraction` (0 to 1) of the bytes to fetch
    // have arrived; reported in order, and 1 once every file is in. Reports that come faster
    // than the main loop takes them are merged: the latest wins.
    virtual void updateProgressed(long long done, long long total, double fraction) = 0;
    // After a skip the update to `version` goes on in the background: `done` of `total` files
    // are in and verified, and `fraction` of the bytes; merged like updateProgressed.
    virtual void updateInBackground(const std::string& version, long long done, long long total,
                                    double fraction) = 0;
    // Everything `version` needs is in the download store: it installs at the next start.
    // Comes just before updateEnded.
    virtual void updateReady(const std::string& version) = 0;
    // The flow is over: updated, up to date, skipped, fetched in the background or failed.
    virtual void updateEnded() = 0;

  protected:
    ~UpdateListener() = default;
};

class UpdateFlow : public std::enable_shared_from_this<UpdateFlow> {
  public:
    // How long change detection runs before the listener hears updateComparing().
    static constexpr std::chrono::milliseconds comparingNotice{1000};

    UpdateFlow(std::shared_ptr<const UpdateSteps> steps, std::weak_ptr<UpdateListener> listener,
               std::chrono::milliseconds noticeAfter = comparingNotice);

    // Starts the flow once the main loop is idle again; returns at once. With `unsettled`, why
    // start-up repair wants the live folder verified in full, that comes first.
    void start(std::optional<std::string> unsettled = std::nullopt);
    // Cancels the verification, check, change detection, apply or fetch in the background;
    // harmless once the flow has ended. A verification that is cancelled sets the live folder
    // aside before the flow ends.
    void cancel() {
        stop_.request_stop();
        applyStop_.request_stop();
    }
    // The player skipped. With `background`, a check, comparison or apply under way goes on
    // in the background: the apply stops (what it verified stays in the store) and its files
    // are fetched ahead instead, never swapped in. Otherwise, and during a verification, the
    // same as cancel(). True when the flow goes on in the background.
    bool skip(bool background);
    // True while files are fetched ahead in the background.
    bool inBackground() const { return stage_ == Stage::fetchingAhead; }
    // True while a background step is still running.
    bool busy() const { return jobs_.running(); }
    // True while the live folder is being verified: nothing may be served from it yet.
    bool settling() const { return stage_ == Stage::settling; }

  private:
    class ProgressReports;

    void check();
    void settled(JobOutcome<updater::SettleReport> report);
    void checked(JobOutcome<CheckOutcome> manifest);
    void compared(std::shared_ptr<const release::Release> release,
                  JobOutcome<std::optional<updater::ChangeSet>> changed);
    void apply();
    // Installs, with `held` of the changed files in the download store already.
    void install(std::size_t held);
    void applied(JobOutcome<std::expected<void, updater::Error>> result);
    void fetchAhead();
    void fetched(JobOutcome<std::expected<void, updater::Error>> result);
    void finish();

    enum class Stage { idle, settling, checking, comparing, applying, fetchingAhead, ended };

    std::shared_ptr<const UpdateSteps> steps_;
    std::weak_ptr<UpdateListener> listener_;
    std::chrono::milliseconds noticeAfter_;
    Stage stage_ = Stage::idle;
    // Set by a skip that lets the update go on in the background.
    bool background_ = false;
    // The release being installed, and its files, from the comparison on.
    std::shared_ptr<const release::Release> release_;
    std::shared_ptr<const updater::ChangeSet> changes_;
    // The thread that compares, once it runs: a skip in the background lowers its priority.
    std::shared_ptr<std::atomic<int>> comparer_ = std::make_shared<std::atomic<int>>(0);
    // The apply's reports, silenced by a skip: the screen they went to is gone.
    std::shared_ptr<ProgressReports> applyReports_;
    std::stop_source stop_;
    // Stops the apply alone: a skip in the background stops it, and the flow goes on.
    std::stop_source applyStop_;
    Jobs jobs_;
};

} // namespace vantorix::app
