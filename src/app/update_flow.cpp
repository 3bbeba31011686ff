#include "app/update_flow.hpp"

#include "platform/log.hpp"

namespace vantorix::app {

UpdateFlow::UpdateFlow(std::shared_ptr<const UpdateSteps> steps,
                       std::weak_ptr<UpdateListener> listener)
    : steps_(std::move(steps)), listener_(std::move(listener)) {}

void UpdateFlow::start() {
    platform::postToMain([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->jobs_.run(
            [steps = self->steps_, stop = self->stop_.get_token()] { return steps->check(stop); },
            [weak](JobOutcome<std::optional<updater::Manifest>> manifest) {
                if (const auto flow = weak.lock())
                    flow->checked(std::move(manifest));
            });
    });
}

void UpdateFlow::checked(JobOutcome<std::optional<updater::Manifest>> manifest) {
    if (!manifest)
        platform::log("[update] the check failed: " + manifest.error());
    if (!manifest || !*manifest)
        return finish();
    // Change detection is not part of what skip cancels: it gets no stop token.
    auto shared = std::make_shared<const updater::Manifest>(std::move(**manifest));
    jobs_.run([steps = steps_, shared] { return steps->changed(*shared); },
              [weak = weak_from_this(), shared](JobOutcome<std::vector<std::string>> changed) {
                  if (const auto flow = weak.lock())
                      flow->compared(shared, std::move(changed));
              });
}

void UpdateFlow::compared(std::shared_ptr<const updater::Manifest> manifest,
                          JobOutcome<std::vector<std::string>> changed) {
    if (!changed) {
        platform::log("[update] kept the current version: " + changed.error());
        return finish();
    }
    const auto total = static_cast<long long>(changed->size());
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
        [steps = steps_, manifest = std::move(manifest), changed = std::move(*changed),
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
