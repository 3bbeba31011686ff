#include "updater/updater.hpp"

namespace vantorix::updater {

void Updater::prepare() const {
    // Every step ignores its own failure; the next one runs regardless.
    const auto live = this->live();
    const auto staging = folders_.staging();
    const auto backup = folders_.backup();

    // A swap that stopped between its two renames left the previous live folder as the
    // backup and no live folder: put it back first, then judge it like any live folder.
    if (!fm_->exists(live) && fm_->exists(backup)) {
        (void)fm_->move(backup, live);
        (void)fm_->syncFolder(folders_.data());
    }
    (void)fm_->remove(backup);
    (void)fm_->remove(staging);

    // Update content is only valid for the build that applied it. The marker is compared
    // whole: a trailing line end, a missing or an unreadable marker all mean "another build".
    if (const auto marker = fm_->readText(live / GameFolders::buildMarker);
        marker && *marker == stamp())
        return;
    (void)fm_->remove(live);
}

} // namespace vantorix::updater
