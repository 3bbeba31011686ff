#include "app/update_flow.hpp"

#include "platform/log.hpp"
#include "platform/main_thread.hpp"
#include "platform/thread_priority.hpp"
#include "updater/settle.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vantorix::app {

// Carries the reports of apply, or of a verification, from its thread to the main loop. Byte
// and file counts come many times a second, so reports are merged: at most one hand-off is on
// its way at a time, and it delivers the latest counts when it runs. Hand-offs run in the order
// posted, ahead of the flow's end.
class UpdateFlow::ProgressReports : public std::enable_shared_from_this<ProgressReports> {
  public:
    enum class Counting { fetched, verified, background };

    // `version` names the update that the background reports are about.
    ProgressReports(std::weak_ptr<UpdateListener> listener, long long total,
                    Counting counting = Counting::fetched, std::string version = {})
        : listener_(std::move(listener)), counting_(counting), version_(std::move(version)),
          total_(total) {}

    void files(std::int64_t done) {
        update([&] {
            done_ = done;
            if (done >= total_)
                fraction_ = 1;
        });
    }
    void files(std::int64_t done, long long total) {
        update([&] {
            done_ = done;
            total_ = total;
        });
    }
    void bytes(double fraction) {
        update([&] { fraction_ = std::max(fraction_, fraction); });
    }
    // Nothing more is delivered, not even a report already on its way.
    void mute() { muted_ = true; }

  private:
    template <typename Change> void update(Change change) {
        bool posted = false;
        {
            std::lock_guard lock(mutex_);
            change();
            posted = std::exchange(posted_, true);
        }
        if (posted)
            return;
        try {
            platform::postToMain([self = shared_from_this()] { self->deliver(); });
        } catch (...) {
            // Nothing is on its way after all: the next report tries again.
            std::lock_guard lock(mutex_);
            posted_ = false;
            throw;
        }
    }

    void deliver() {
        long long done = 0;
        long long total = 0;
        double fraction = 0;
        {
            std::lock_guard lock(mutex_);
            done = done_;
            total = total_;
            fraction = fraction_;
            posted_ = false;
        }
        const auto listener = listener_.lock();
        if (!listener || muted_)
            return;
        if (counting_ == Counting::verified)
            listener->updateVerifying(done, total);
        else if (counting_ == Counting::background)
            listener->updateInBackground(version_, done, total, fraction);
        else
            listener->updateProgressed(done, total, fraction);
    }

    const std::weak_ptr<UpdateListener> listener_;
    const Counting counting_;
    const std::string version_;
    std::mutex mutex_;
    long long total_;
    long long done_ = 0;
    double fraction_ = 0;
    bool posted_ = false;
    bool muted_ = false; // main thread only
};

UpdateFlow::UpdateFlow(std::shared_ptr<const UpdateSteps> steps,
                       std::weak_ptr<UpdateListener> listener,
                       std::chrono::milliseconds noticeAfter)
    : steps_(std::move(steps)), listener_(std::move(listener)), noticeAfter_(noticeAfter) {}

void UpdateFlow::start(std::optional<std::string> unsettled) {
    if (!unsettled) {
        platform::postToMain([weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->check();
        });
        return;
    }
    platform::log("[update] verifying every game file before play: " + *unsettled);
    stage_ = Stage::settling;
    // The hooks run one after another on the verification's thread. A fetch of damaged files
    // counts on the screen like an update's.
    struct Reports {
        std::shared_ptr<ProgressReports> verified;
        std::shared_ptr<ProgressReports> fetched;
    };
    auto reports = std::make_shared<Reports>();
    reports->verified =
        std::make_shared<ProgressReports>(listener_, 0, ProgressReports::Counting::verified);
    updater::RepairHooks hooks{
        .fetching =
            [reports, listener = listener_](std::size_t total) {
                reports->fetched =
                    std::make_shared<ProgressReports>(listener, static_cast<long long>(total));
                platform::postToMain([listener, total] {
                    if (const auto shown = listener.lock())
                        shown->updateStarted(static_cast<long long>(total));
                });
            },
        .progress = [reports](std::int64_t done) { reports->fetched->files(done); },
        .checking =
            [reports](std::size_t done, std::size_t total) {
                reports->verified->files(static_cast<std::int64_t>(done),
                                         static_cast<long long>(total));
            },
    };
    jobs_.run([steps = steps_, hooks = std::move(hooks),
               stop = stop_.get_token()] { return steps->settle(hooks, stop); },
              [weak = weak_from_this()](JobOutcome<updater::SettleReport> report) {
                  if (const auto flow = weak.lock())
                      flow->settled(std::move(report));
              });
}

bool UpdateFlow::skip(bool background) {
    const bool goesOn = background && (stage_ == Stage::checking || stage_ == Stage::comparing ||
                                       stage_ == Stage::applying || stage_ == Stage::idle);
    if (!goesOn) {
        cancel();
        return false;
    }
    background_ = true;
    // A comparison under way goes on at the priority of the downloads that follow it.
    if (stage_ == Stage::comparing)
        if (const int thread = comparer_->load())
            platform::yieldToForeground(thread);
    if (applyReports_)
        applyReports_->mute();
    // The apply ends with cancelled() unless its swap had begun; applied() takes it from there.
    applyStop_.request_stop();
    return true;
}

void UpdateFlow::settled(JobOutcome<updater::SettleReport> report) {
    stage_ = Stage::idle;
    if (!report)
        platform::log("[update] verifying the game files failed: " + report.error());
    else
        platform::log("[update] " + updater::describe(*report));
    // A skip during the verification skips the update as well.
    if (stop_.stop_requested())
        return finish();
    check();
}

void UpdateFlow::check() {
    stage_ = Stage::checking;
    jobs_.run([steps = steps_, stop = stop_.get_token()] { return steps->check(stop); },
              [weak = weak_from_this()](JobOutcome<CheckOutcome> manifest) {
                  if (const auto flow = weak.lock())
                      flow->checked(std::move(manifest));
              });
}

void UpdateFlow::checked(JobOutcome<CheckOutcome> manifest) {
    if (!manifest) {
        platform::log("[update] the check failed: " + manifest.error());
        return finish();
    }
    // The game plays at once either way; the line says why no update could even be looked for.
    if (!*manifest) {
        const std::string& why = manifest->error().description;
        if (manifest->error().kind == updater::Error::Kind::refused)
            platform::log("[update] " + why);
        else
            platform::log("[update] no manifest from " + steps_->source() +
                          "/version.json: " + why);
        return finish();
    }
    if (!**manifest)
        return finish();
    auto shared = std::make_shared<const release::Release>(std::move(***manifest));
    stage_ = Stage::comparing;
    using Changed = std::optional<updater::ChangeSet>;
    jobs_.run(
        [steps = steps_, shared, stop = stop_.get_token(), comparer = comparer_] {
            comparer->store(platform::currentThreadId());
            return steps->changed(shared->manifest, stop);
        },
        [weak = weak_from_this(), shared](JobOutcome<Changed> changed) {
            if (const auto flow = weak.lock())
                flow->compared(shared, std::move(changed));
        });
    // A game of very many files takes a while to compare: from then on the player sees the
    // update screen and may skip.
    platform::postToMainAfter(noticeAfter_, [weak = weak_from_this()] {
        if (const auto flow = weak.lock();
            flow && flow->stage_ == Stage::comparing && !flow->background_)
            if (const auto listener = flow->listener_.lock())
                listener->updateComparing();
    });
}

void UpdateFlow::compared(std::shared_ptr<const release::Release> release,
                          JobOutcome<std::optional<updater::ChangeSet>> changed) {
    stage_ = Stage::idle;
    if (!changed) {
        platform::log("[update] kept the current version: " + changed.error());
        return finish();
    }
    if (!*changed) {
        platform::log("[update] kept the current version: cancelled");
        return finish();
    }
    const auto total = (*changed)->size();
    platform::log("[update] " + steps_->source() + " -> " + release->manifest.version + ": " +
                  std::to_string(total) + " changed file(s)");
    release_ = std::move(release);
    changes_ = std::make_shared<const updater::ChangeSet>(std::move(**changed));
    if (background_)
        return fetchAhead();
    apply();
}

void UpdateFlow::apply() {
    stage_ = Stage::applying;
    // What an earlier try, or an update in the background, left in the store decides whether
    // the screen shows: a release that is all there installs in about the time it takes to
    // check it again, too short for a screen to be of use.
    jobs_.run([steps = steps_, release = release_,
               changes = changes_] { return steps->downloaded(release->manifest, *changes); },
              [weak = weak_from_this()](JobOutcome<std::size_t> held) {
                  if (const auto flow = weak.lock())
                      flow->install(held.value_or(0));
              });
}

void UpdateFlow::install(std::size_t held) {
    const auto total = static_cast<long long>(changes_->size());
    if (held > 0)
        platform::log("[update] " + std::to_string(held) + " of " + std::to_string(total) +
                      " changed file(s) already downloaded");
    // Skipped while the store was looked at: nothing is installed while the game plays.
    if (background_)
        return fetchAhead();
    if (total > 0 && static_cast<long long>(held) < total)
        if (const auto listener = listener_.lock())
            listener->updateStarted(total);

    applyReports_ = std::make_shared<ProgressReports>(listener_, total);
    auto progress = [reports = applyReports_](std::int64_t done) { reports->files(done); };
    auto fraction = [reports = applyReports_](double fraction) { reports->bytes(fraction); };
    jobs_.run(
        [steps = steps_, release = release_, changes = changes_, progress = std::move(progress),
         fraction = std::move(fraction), stop = applyStop_.get_token()] {
            return steps->apply(*release, *changes, progress, fraction, stop);
        },
        [weak = weak_from_this()](JobOutcome<std::expected<void, updater::Error>> result) {
            if (const auto flow = weak.lock())
                flow->applied(std::move(result));
        });
}

void UpdateFlow::applied(JobOutcome<std::expected<void, updater::Error>> result) {
    stage_ = Stage::idle;
    const std::string& version = release_->manifest.version;
    if (!result) {
        platform::log("[update] kept the current version: " + result.error());
    } else if (*result) {
        platform::log("[update] now on " + version);
    } else if (background_ && result->error().kind == updater::Error::Kind::cancelled &&
               !stop_.stop_requested()) {
        return fetchAhead();
    } else {
        platform::log("[update] kept the current version: " + result->error().description);
    }
    finish();
}

void UpdateFlow::fetchAhead() {
    stage_ = Stage::fetchingAhead;
    const auto total = static_cast<long long>(changes_->size());
    platform::log("[update] " + release_->manifest.version + ": fetching " + std::to_string(total) +
                  " file(s) in the background while the game plays");
    auto reports = std::make_shared<ProgressReports>(
        listener_, total, ProgressReports::Counting::background, release_->manifest.version);
    // The status line shows at once, before the first file is in.
    reports->bytes(0);
    auto progress = [reports](std::int64_t done) { reports->files(done); };
    auto fraction = [reports](double fraction) { reports->bytes(fraction); };
    jobs_.run(
        [steps = steps_, release = release_, changes = changes_, progress = std::move(progress),
         fraction = std::move(fraction), stop = stop_.get_token()] {
            // The game has the machine: hashing, patching and writing take what it leaves.
            platform::yieldToForeground();
            return steps->fetchAhead(*release, *changes, progress, fraction, stop);
        },
        [weak = weak_from_this()](JobOutcome<std::expected<void, updater::Error>> result) {
            if (const auto flow = weak.lock())
                flow->fetched(std::move(result));
        });
}

void UpdateFlow::fetched(JobOutcome<std::expected<void, updater::Error>> result) {
    stage_ = Stage::idle;
    const std::string& version = release_->manifest.version;
    if (result && *result) {
        platform::log("[update] " + version + " downloaded: it installs at the next start");
        if (const auto listener = listener_.lock())
            listener->updateReady(version);
    } else {
        platform::log("[update] the download in the background stopped, it goes on at the next "
                      "start: " +
                      (result ? result->error().description : result.error()));
    }
    finish();
}

void UpdateFlow::finish() {
    stage_ = Stage::ended;
    if (const auto listener = listener_.lock())
        listener->updateEnded();
}

} // namespace vantorix::app
