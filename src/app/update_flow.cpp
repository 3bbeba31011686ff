#include "app/update_flow.hpp"

#include "platform/log.hpp"
#include "platform/main_thread.hpp"

namespace vantorix::app {

UpdateFlow::UpdateFlow(std::shared_ptr<const UpdateSteps> steps,
                       std::weak_ptr<UpdateListener> listener,
                       std::chrono::milliseconds noticeAfter)
    : steps_(std::move(steps)), listener_(std::move(listener)), noticeAfter_(noticeAfter) {}

void UpdateFlow::start() {
    platform::postToMain([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->jobs_.run(
            [steps = self->steps_, stop = self->stop_.get_token()] { return steps->check(stop); },
            [weak](JobOutcome<CheckOutcome> manifest) {
                if (const auto flow = weak.lock())
                    flow->checked(std::move(manifest));
            });
    });
}

void UpdateFlow::checked(JobOutcome<CheckOutcome> manifest) {
    if (!manifest) {
        platform::log("[update] the check failed: " + manifest.error());
        return finish();
    }
    // The game plays at once either way; the line says why no update could even be looked for.
    if (!*manifest) {
        platform::log("[update] no manifest from " + steps_->source() + "/version.json: " +
                      manifest->error());
        return finish();
    }
    if (!**manifest)
        return finish();
    auto shared = std::make_shared<const updater::Manifest>(std::move(***manifest));
    comparing_ = true;
    using Changed = std::optional<std::vector<std::string>>;
    jobs_.run(
        [steps = steps_, shared, stop = stop_.get_token()] {
            return steps->changed(*shared, stop);
        },
        [weak = weak_from_this(), shared](JobOutcome<Changed> changed) {
            if (const auto flow = weak.lock())
                flow->compared(shared, std::move(changed));
        });
    // A game of very many files takes a while to compare: from then on the player sees the
    // update screen and may skip.
    platform::postToMainAfter(noticeAfter_, [weak = weak_from_this()] {
        if (const auto flow = weak.lock(); flow && flow->comparing_)
            if (const auto listener = flow->listener_.lock())
                listener->updateComparing();
    });
}

void UpdateFlow::compared(std::shared_ptr<const updater::Manifest> manifest,
                          JobOutcome<std::optional<std::vector<std::string>>> changed) {
    comparing_ = false;
    if (!changed) {
        platform::log("[update] kept the current version: " + changed.error());
        return finish();
    }
    if (!*changed) {
        platform::log("[update] kept the current version: cancelled");
        return finish();
    }
    const auto total = static_cast<long long>((*changed)->size());
    platform::log("[update] " + steps_->source() + " -> " + manifest->version + ": " +
                  std::to_string(total) + " changed file(s)");
    if (total > 0)
        if (const auto listener = listener_.lock())
            listener->updateStarted(total);

    // Progress goes to the main thread in the order reported; each report looks the listener
    // up again there.
    auto progress = [listener = listener_, total](std::int64_t done) {
        platform::postToMain([listener, done, total] {
            if (const auto l = listener.lock())
                l->updateProgressed(done, total);
        });
    };
    const std::string version = manifest->version;
    jobs_.run(
        [steps = steps_, manifest = std::move(manifest), changed = std::move(**changed),
         progress = std::move(progress), stop = stop_.get_token()] {
            return steps->apply(*manifest, changed, progress, stop);
        },
        [weak = weak_from_this(), version](JobOutcome<std::expected<void, platform::Error>> result) {
            if (const auto flow = weak.lock())
                flow->applied(version, std::move(result));
        });
}

void UpdateFlow::applied(const std::string& version,
                         JobOutcome<std::expected<void, platform::Error>> result) {
    if (!result)
        platform::log("[update] kept the current version: " + result.error());
    else if (*result)
        platform::log("[update] now on " + version);
    else
        platform::log("[update] kept the current version: " + result->error().description);
    finish();
}

void UpdateFlow::finish() {
    if (const auto listener = listener_.lock())
        listener->updateEnded();
}

} // namespace vantorix::app
