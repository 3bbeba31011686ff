#include "updater/updater.hpp"

#include <algorithm>
#include <system_error>

namespace vantorix::updater {
namespace {

// What a marker file of the live folder holds, as far as start-up repair cares.
enum class Marker { missing, damaged, text };

} // namespace

std::optional<std::string> Updater::prepare() const {
    // Every step ignores its own failure; the next one runs regardless.
    const auto live = this->live();
    const auto staging = folders_.staging();
    const auto backup = folders_.backup();
    const auto unsettled = folders_.unsettled();

    // A swap that stopped between its two renames left the previous live folder as the
    // backup and no live folder: put it back first, then judge it like any live folder.
    if (!fm_->exists(live) && fm_->exists(backup)) {
        (void)fm_->move(backup, live);
        (void)fm_->syncFolder(folders_.data());
    }
    (void)fm_->remove(backup);
    (void)fm_->remove(staging);

    // A marker whose bytes a power cut lost reads as empty, or as zeros where the file system
    // kept its length; one that cannot be read at all is damaged as well. None of those is
    // another build's: the folder is to be verified, not thrown away.
    std::string text;
    const auto read = [&](const char* name) {
        const auto file = live / name;
        if (!fm_->exists(file))
            return Marker::missing;
        const auto bytes = fm_->read(file);
        if (!bytes) {
            // A folder, or anything else that is not a file, is no damage a power cut does.
            std::error_code error;
            return std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))
                       ? Marker::damaged
                       : Marker::missing;
        }
        if (std::ranges::all_of(*bytes, [](std::byte b) { return b == std::byte{0}; }))
            return Marker::damaged;
        text.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return Marker::text;
    };
    const auto dropLive = [&] {
        (void)fm_->remove(live);
        (void)fm_->remove(unsettled);
        return std::nullopt;
    };

    if (!fm_->exists(live))
        return dropLive();
    // Update content is only valid for the build that applied it. The marker is compared
    // whole: a trailing line end or a missing marker means "another build".
    switch (read(GameFolders::buildMarker)) {
    case Marker::missing:
        return dropLive();
    case Marker::damaged:
        return std::string("the live folder's build marker is damaged");
    case Marker::text:
        if (text != stamp())
            return dropLive();
        break;
    }
    // ".version" is written first, so a folder with a build marker but none is damaged too.
    if (read(GameFolders::versionMarker) != Marker::text)
        return std::string("the live folder's version marker is damaged");
    if (fm_->exists(unsettled))
        return std::string("the last update's swap did not settle on the disk");
    return std::nullopt;
}

} // namespace vantorix::updater
