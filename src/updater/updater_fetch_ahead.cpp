#include <algorithm>
#include <optional>

#include "release/paths.hpp"
#include "updater/download.hpp"
#include "updater/fetch/download_store.hpp"
#include "updater/install_plan.hpp"
#include "updater/updater.hpp"

namespace vantorix::updater {

std::size_t Updater::downloaded(const release::Manifest& manifest, const ChangeSet& changes) const {
    const DownloadStore store(folders_.downloads(), *fm_);
    std::size_t held = 0;
    for (const auto& path : changes.paths())
        if (const auto listed = manifest.files.find(path); listed != manifest.files.end())
            held += store.has(listed->second) || changes.held.contains(listed->second) ? 1 : 0;
    return held;
}

std::expected<void, Error> Updater::fetchAhead(const release::Release& release,
                                               const ChangeSet& changes,
                                               std::function<void(std::int64_t)> progress,
                                               std::stop_token stop, BackgroundPace pace,
                                               std::function<void(double)> fraction) const {
    const release::Manifest& manifest = release.manifest;
    const std::vector<std::string> changed = changes.paths();
    // Files pass through the staging folder as they would for apply, and it goes at the end
    // whatever happened: every file worth keeping is in the store by then.
    const auto staging = folders_.staging();
    (void)fm_->remove(staging);
    if (auto made = fm_->createFolder(staging); !made)
        return std::unexpected(std::move(made.error()));
    const auto outcome = [&]() -> std::expected<void, Error> {
        const DownloadStore store(folders_.downloads(), *fm_);
        auto missing = store.take(manifest.files, changed, staging, progress, stop);
        if (!missing)
            return std::unexpected(std::move(missing.error()));
        const auto taken = static_cast<std::int64_t>(changed.size() - missing->size());
        const auto fetched = [&](std::int64_t done) {
            if (progress)
                progress(taken + done);
        };
        const InstallPlan plan =
            planInstall(source_, manifest, changes, std::move(*missing), stop, connections_.get());
        net::TransferLimits limits = limits_;
        limits.transfers = limits.streams = std::max<std::size_t>(1, pace.transfers);
        limits.bytesPerSecond = pace.bytesPerSecond;
        std::optional<net::BytePacer> pacer;
        if (pace.bytesPerSecond > 0)
            pacer.emplace(pace.bytesPerSecond);
        const DownloadJob job{
            .source = source_,
            .staging = staging,
            .files = manifest.files,
            .fm = *fm_,
            .limits = limits,
            .store = &store,
            .connections = connections_.get(),
            .pacer = pacer ? &*pacer : nullptr,
            .objects = manifest.objects,
        };
        if (auto downloaded = download(job, plan, fetched, stop, fraction); !downloaded)
            return std::unexpected(std::move(downloaded.error()));
        // A file made from a patch, or fetched beside the store when another transfer held the
        // same content's part, is in the staging folder alone: it joins the store. One that is
        // a link of a store entry already stays where it is.
        for (const auto& path : plan.fetched)
            store.adopt(release::locate(staging, path), manifest.files.at(path));
        // A content that several paths want is in the store once, for all of them, and one on
        // this computer already needs nothing.
        auto done = static_cast<std::int64_t>(plan.fetched.size());
        for (std::size_t i = 0; i < plan.shared.size() + plan.local.size(); ++i)
            fetched(++done);
        return {};
    }();
    (void)fm_->remove(staging);
    return outcome;
}

} // namespace vantorix::updater
