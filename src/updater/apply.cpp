#include "updater/disk_budget.hpp"
#include "updater/download.hpp"
#include "updater/errors.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

namespace vantorix::updater {
namespace {

std::span<const std::byte> bytesOf(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

std::expected<void, platform::Error> Updater::apply(const Manifest& manifest,
                                                    const std::vector<std::string>& changed,
                                                    std::function<void(std::int64_t)> progress,
                                                    std::stop_token stop) const {
    const auto live = this->live();
    const auto staging = dir_ / "game.new";
    const auto backup = dir_ / "game.old";
    // Every failure after the staging folder exists removes it (ignoring whether that works:
    // the next start-up removes it anyway) and passes its own error up unchanged.
    const auto cleanUp = [&](platform::Error error) {
        (void)fm_->remove(staging);
        return std::unexpected(std::move(error));
    };

    // Normally absent, since start-up preparation removed it; never let old content leak in.
    (void)fm_->remove(staging);
    if (auto made = fm_->createFolder(staging); !made)
        return std::unexpected(std::move(made.error()));

    // Unchanged files come from the live folder, copied by the file system. One that the live
    // folder lacks is served from the shipped copy and stays absent; entries that the
    // manifest does not list, the old markers among them, are left behind.
    const std::set<std::string_view> downloads(changed.begin(), changed.end());
    // The copies must leave the disk's reserve free too; their sizes are known, so that is
    // settled before the first one.
    std::uint64_t copying = 0;
    for (const auto& [path, digest] : manifest.files)
        if (!downloads.contains(path))
            if (const auto attributes = fm_->attributes(locate(live, path)))
                copying += static_cast<std::uint64_t>(std::max<std::int64_t>(attributes->size, 0));
    // Nothing to copy is no reason to fail, however full the disk: the markers are tiny.
    if (copying > 0)
        if (auto room = DiskBudget(staging, limits_.reserve, *fm_).claim(copying); !room)
            return cleanUp(std::move(room.error()));
    for (const auto& [path, digest] : manifest.files) {
        if (downloads.contains(path))
            continue;
        const auto from = locate(live, path);
        if (!fm_->exists(from))
            continue;
        const auto to = locate(staging, path);
        if (auto made = fm_->createFolder(to.parent_path()); !made)
            return cleanUp(std::move(made.error()));
        if (auto copied = fm_->copy(from, to); !copied)
            return cleanUp(std::move(copied.error()));
    }

    const DownloadJob job{source_, staging, manifest.files, *fm_, limits_};
    if (auto downloaded = download(job, changed, progress, stop); !downloaded)
        return cleanUp(std::move(downloaded.error()));

    // ".version" first: a folder is only ever taken for an update when both are there.
    if (auto written = fm_->write(staging / ".version", bytesOf(manifest.version)); !written)
        return cleanUp(std::move(written.error()));
    if (auto written = fm_->write(staging / ".bundle", bytesOf(stamp())); !written)
        return cleanUp(std::move(written.error()));

    // The last moment at which the player's skip stops the update. From here the swap runs
    // to its end, so an update can still go live after a late skip.
    if (stop.stop_requested())
        return cleanUp(cancelled());

    // The old live folder is never removed before the new one has its name. Both renames
    // stay inside the data folder, so no file content moves, whatever the game's size.
    if (fm_->exists(live))
        if (auto moved = fm_->move(live, backup); !moved)
            return cleanUp(std::move(moved.error()));
    if (auto moved = fm_->move(staging, live); !moved) {
        // Put the previous live folder back. Tried even when there was none to move away;
        // when it fails, start-up preparation restores it from the backup next time.
        (void)fm_->move(backup, live);
        return cleanUp(std::move(moved.error()));
    }
    (void)fm_->remove(backup);
    return {};
}

} // namespace vantorix::updater
