#include "platform/file_identity.hpp"
#include "platform/unique_fd.hpp"
#include "release/paths.hpp"
#include "updater/digest_cache.hpp"
#include "updater/fetch/disk_budget.hpp"
#include "updater/download.hpp"
#include "updater/fetch/download_store.hpp"
#include "updater/fetch/errors.hpp"
#include "updater/install_plan.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <set>
#include <string_view>

namespace vantorix::updater {
namespace {

std::span<const std::byte> bytesOf(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

std::expected<void, Error> Updater::apply(const release::Release& release, const ChangeSet& changes,
                                          std::function<void(std::int64_t)> progress,
                                          std::stop_token stop,
                                          std::function<void(double)> fraction) const {
    const release::Manifest& manifest = release.manifest;
    const std::vector<std::string> changed = changes.paths();
    const auto live = this->live();
    const auto staging = folders_.staging();
    const auto backup = folders_.backup();
    // Every failure after the staging folder exists removes it (ignoring whether that works:
    // the next start-up removes it anyway) and passes its own error up unchanged.
    const auto cleanUp = [&](Error error) {
        (void)fm_->remove(staging);
        return std::unexpected(std::move(error));
    };

    // Normally absent, since start-up preparation removed it; never let old content leak in.
    (void)fm_->remove(staging);
    if (auto made = fm_->createFolder(staging); !made)
        return std::unexpected(std::move(made.error()));

    // Files that an earlier try verified before it failed, was skipped or was killed come
    // from the store, checked again; only the rest is fetched, into the store as well.
    const DownloadStore store(folders_.downloads(), *fm_);
    auto fetch = store.take(manifest.files, changed, staging, progress, stop);
    if (!fetch)
        return cleanUp(std::move(fetch.error()));
    const auto taken = static_cast<std::int64_t>(changed.size() - fetch->size());
    const auto fetched = [&](std::int64_t done) {
        if (progress)
            progress(taken + done);
    };
    // Large files may come as patches against their current content, which stays where it
    // is: a patch is applied into a new file in "game.new", never into the file it starts from.
    InstallPlan plan =
        planInstall(source_, manifest, changes, std::move(*fetch), stop, connections_.get());
    // A content already on this computer is linked from where it is, unless that file changed
    // since it was looked at: then it is fetched after all. Each source is checked once, and
    // before the unchanged files are linked: every link moves the change time of its inode.
    std::size_t local = 0;
    std::map<std::string, platform::UniqueFd, std::less<>> sources; // invalid: changed
    for (auto& [path, held] : plan.local) {
        auto source = sources.find(held.file);
        if (source == sources.end()) {
            platform::UniqueFd opened(::open(held.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (opened && platform::identify(opened.get()) != held.identity)
                opened.reset();
            source = sources.emplace(held.file, std::move(opened)).first;
        }
        if (!source->second) {
            plan.fetched.push_back(std::move(path));
            continue;
        }
        const auto to = release::locate(staging, path);
        if (auto made = fm_->createFolder(to.parent_path()); !made)
            return cleanUp(std::move(made.error()));
        if (auto linked = fm_->link(source->second, held.file, to); !linked)
            return cleanUp(std::move(linked.error()));
        ++local;
    }

    // Unchanged files come from the live folder as hard links (or clones, or copies where the
    // file system has neither), so staging costs no bytes whatever the game's size. The new
    // folder then shares inodes with the live one; that is safe because no step of an update
    // ever writes into an existing file: downloads and markers are new files in "game.new".
    // One that the live folder lacks is served from the shipped copy and stays absent; entries
    // that the manifest does not list, the old markers among them, are left behind.
    const std::set<std::string_view> downloads(changed.begin(), changed.end());
    for (const auto& [path, digest] : manifest.files) {
        if (downloads.contains(path))
            continue;
        const auto from = release::locate(live, path);
        if (!fm_->exists(from))
            continue;
        const auto to = release::locate(staging, path);
        if (auto made = fm_->createFolder(to.parent_path()); !made)
            return cleanUp(std::move(made.error()));
        if (auto shared = fm_->link(from, to); !shared)
            return cleanUp(std::move(shared.error()));
    }

    const DownloadJob job{
        .source = source_,
        .staging = staging,
        .files = manifest.files,
        .fm = *fm_,
        .limits = limits_,
        .store = &store,
        .connections = connections_.get(),
        .objects = manifest.objects,
    };
    if (auto downloaded = download(job, plan, fetched, stop, fraction); !downloaded)
        return cleanUp(std::move(downloaded.error()));
    // A content that several paths want came once: the others share its verified file.
    auto done = static_cast<std::int64_t>(plan.fetched.size());
    for (const auto& [path, from] : plan.shared) {
        const auto to = release::locate(staging, path);
        if (auto made = fm_->createFolder(to.parent_path()); !made)
            return cleanUp(std::move(made.error()));
        if (auto shared = fm_->link(release::locate(staging, from), to); !shared)
            return cleanUp(std::move(shared.error()));
        fetched(++done);
    }
    for (std::size_t i = 0; i < local; ++i)
        fetched(++done);

    // ".version" first: a folder is only ever taken for an update when both are there.
    if (auto written = fm_->write(staging / GameFolders::versionMarker, bytesOf(manifest.version));
        !written)
        return cleanUp(std::move(written.error()));
    if (auto written = fm_->write(staging / GameFolders::buildMarker, bytesOf(stamp())); !written)
        return cleanUp(std::move(written.error()));
    // The manifest and its signature go live with the files in the same rename, so what a
    // later repair checks against always describes the live folder (see updater_installed.cpp).
    if (!release.document.empty())
        if (auto written =
                fm_->write(staging / GameFolders::keptManifest, bytesOf(release.document));
            !written)
            return cleanUp(std::move(written.error()));
    if (release.signature)
        if (auto written =
                fm_->write(staging / GameFolders::keptSignature, bytesOf(release.signature->file));
            !written)
            return cleanUp(std::move(written.error()));

    // Every byte of the new folder reaches the disk before a rename can make it live: after a
    // power cut a file system may keep a rename whose data never got there. One sync of the
    // data folder's file system covers the downloads, the patched files, the markers and the
    // kept release at once; hard links of files already there need nothing more.
    if (auto synced = fm_->syncFileSystem(staging); !synced)
        return cleanUp(std::move(synced.error()));

    // The last moment at which the player's skip stops the update. From here the swap runs
    // to its end, so an update can still go live after a late skip.
    if (stop.stop_requested())
        return cleanUp(cancelled());

    // Until the renames are on the disk, the next start cannot tell a swap that settled from
    // one a power cut took half of: the mark says so, and is itself on the disk first.
    const auto unsettled = folders_.unsettled();
    if (auto marked = fm_->replace(unsettled, bytesOf(manifest.version)); !marked)
        return cleanUp(std::move(marked.error()));
    // The old live folder is never removed before the new one has its name. Both renames
    // stay inside the data folder, so no file content moves, whatever the game's size.
    if (fm_->exists(live))
        if (auto moved = fm_->move(live, backup); !moved) {
            (void)fm_->remove(unsettled);
            return cleanUp(std::move(moved.error()));
        }
    if (auto moved = fm_->move(staging, live); !moved) {
        // Put the previous live folder back. Tried even when there was none to move away;
        // when it fails, start-up preparation restores it from the backup next time, and the
        // mark stays for it.
        if (fm_->move(backup, live))
            (void)fm_->remove(unsettled);
        return cleanUp(std::move(moved.error()));
    }
    // Both renames reach the disk before the backup goes. Nothing is undone when this fails:
    // the new folder is live, and whole on the disk either way; the mark stays, and the next
    // start verifies the live folder.
    const bool settled = fm_->syncFolder(folders_.data()).has_value();
    (void)fm_->remove(backup);
    // Every entry of the store is now linked from the live folder. Cleared before the digests
    // are recorded, since dropping its links moves the shared inodes' change time.
    store.clear();
    recordLive(manifest);
    raiseSequence(release);
    // Not synced: a removal that a power cut takes back costs one full verification.
    if (settled)
        (void)fm_->remove(unsettled);
    return {};
}

void Updater::recordLive(const release::Manifest& manifest) const {
    // Every file in the live folder now has the manifest's digest: a download was checked
    // against it, and an unchanged file matched it. Recorded after the old folder is gone, as
    // removing its links moves the shared inodes' change time.
    DigestCache record(folders_.digestRecord());
    const auto live = this->live();
    record.forgetUnder(live);
    for (const auto& [path, digest] : manifest.files) {
        const auto file = release::locate(live, path);
        if (const auto identity = platform::identify(file))
            record.remember(file, *identity, digest);
    }
    record.save(folders_.digestRecord());
}

} // namespace vantorix::updater
