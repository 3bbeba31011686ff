// The two ends of the start-up safety net (settle.hpp): a live folder verified whole keeps its
// markers right and loses the mark of an unsettled swap; one that cannot be trusted goes.
#include "release/paths.hpp"
#include "updater/fetch/download_store.hpp"
#include "updater/updater.hpp"

#include <string_view>

namespace vantorix::updater {
namespace {

std::span<const std::byte> bytesOf(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

void Updater::markSettled(const release::Manifest& installed) const {
    const auto live = this->live();
    // Each marker goes to the disk whole before the next, ".version" first as a swap writes them.
    const auto keep = [&](const char* name, std::string_view text) {
        const auto file = live / name;
        if (const auto held = fm_->readText(file); held && *held == text)
            return true;
        return fm_->replace(file, bytesOf(text)).has_value();
    };
    if (fm_->exists(live) && !(keep(GameFolders::versionMarker, installed.version) &&
                               keep(GameFolders::buildMarker, stamp())))
        return;
    (void)fm_->remove(folders_.unsettled());
}

void Updater::setAside(const release::Manifest* installed) const {
    const auto live = this->live();
    if (installed) {
        const DownloadStore store(folders_.downloads(), *fm_);
        for (const auto& [path, digest] : installed->files)
            store.adopt(release::locate(live, path), digest);
    }
    (void)fm_->remove(live);
    // The live folder is gone on the disk before its mark is, so that a power cut now cannot
    // bring back an unverified folder without the mark that has it verified.
    (void)fm_->syncFolder(folders_.data());
    (void)fm_->remove(folders_.unsettled());
}

} // namespace vantorix::updater
