// The update that runs once per launch: check, compare, show the screen, apply, log, play.
// Its steps run on the main thread; the check, change detection and apply run on threads of
// their own and report back there. Skip cancels whichever of them runs.
#pragma once

#include "app/background.hpp"
#include "app/update_steps.hpp"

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
    // The flow is over: updated, up to date, skipped or failed.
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
    // Cancels the verification, check, change detection or apply; harmless once the flow has
    // ended. A verification that is cancelled sets the live folder aside before the flow ends.
    void cancel() { stop_.request_stop(); }
    // True while a background step is still running.
    bool busy() const { return jobs_.running(); }
    // True while the live folder is being verified: nothing may be served from it yet.
    bool settling() const { return settling_; }

  private:
    class ProgressReports;

    void check();
    void settled(JobOutcome<updater::SettleReport> report);
    void checked(JobOutcome<CheckOutcome> manifest);
    void compared(std::shared_ptr<const release::Release> release,
                  JobOutcome<std::optional<updater::ChangeSet>> changed);
    void applied(const std::string& version,
                 JobOutcome<std::expected<void, updater::Error>> result);
    void finish();

    std::shared_ptr<const UpdateSteps> steps_;
    std::weak_ptr<UpdateListener> listener_;
    std::chrono::milliseconds noticeAfter_;
    bool comparing_ = false;
    bool settling_ = false;
    std::stop_source stop_;
    Jobs jobs_;
};

} // namespace vantorix::app
