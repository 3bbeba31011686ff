#include "app/update_flow.hpp"

#include "app/app_delegate.hpp"
#include "platform/log.hpp"

namespace vantorix::app {

UpdateFlow::UpdateFlow(std::shared_ptr<const updater::Updater> updater,
                       std::weak_ptr<AppDelegate> delegate)
    : updater_(std::move(updater)), delegate_(std::move(delegate)) {}

void UpdateFlow::start() {
    platform::postToMain([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->jobs_.run([updater = self->updater_, stop = self->stop_.get_token()] {
            return updater->check(stop);
        },
                        [weak](std::optional<updater::Manifest> manifest) {
                            if (const auto flow = weak.lock())
                                flow->checked(std::move(manifest));
                        });
    });
}

void UpdateFlow::checked(std::optional<updater::Manifest> manifest) {
    if (!manifest)
        return finish();
    // Change detection is not part of what skip cancels: it gets no stop token.
    jobs_.run(
        [updater = updater_, manifest = std::move(*manifest)]() mutable {
            auto changed = updater->changed(manifest);
            return std::make_pair(std::move(manifest), std::move(changed));
        },
        [weak = weak_from_this()](
            std::pair<updater::Manifest, std::vector<std::string>> result) {
            if (const auto flow = weak.lock())
                flow->compared(std::move(result.first), std::move(result.second));
        });
}

void UpdateFlow::compared(updater::Manifest manifest, std::vector<std::string> changed) {
    const auto total = static_cast<long long>(changed.size());
    platform::log("[update] " + updater_->source() + " -> " + manifest.version + ": " +
                  std::to_string(total) + " changed file(s)");
    if (total > 0)
        if (const auto delegate = delegate_.lock())
            delegate->showUpdate(total);

    // Progress goes to the main thread in the order reported; each report looks the delegate
    // up again there.
    auto progress = [delegate = delegate_, total](std::int64_t done) {
        platform::postToMain([delegate, done, total] {
            if (const auto d = delegate.lock())
                d->showProgress(done, total);
        });
    };
    const std::string version = manifest.version;
    jobs_.run(
        [updater = updater_, manifest = std::move(manifest), changed = std::move(changed),
         progress = std::move(progress), stop = stop_.get_token()] {
            return updater->apply(manifest, changed, progress, stop);
        },
        [weak = weak_from_this(), version](std::expected<void, platform::Error> result) {
            if (const auto flow = weak.lock())
                flow->applied(version, std::move(result));
        });
}

void UpdateFlow::applied(const std::string& version, std::expected<void, platform::Error> result) {
    if (result)
        platform::log("[update] now on " + version);
    else
        platform::log("[update] kept the current version: " + result.error().description);
    finish();
}

void UpdateFlow::finish() {
    if (const auto delegate = delegate_.lock())
        delegate->updateEnded();
}

} // namespace vantorix::app
