// Whether a skipped update goes on in the background while the game plays, and how gently:
// [Defaults] BackgroundUpdates (true unless set to false) and BackgroundRateLimit (KiB a
// second for all downloads together; 0 for no limit) in the settings file.
#pragma once

#include "updater/updater.hpp"

#include <cstdint>
#include <filesystem>

namespace vantorix::app {

struct BackgroundUpdates {
    // The rate a background update keeps to unless the settings say otherwise: a few megabits,
    // little enough beside an online game on a home line.
    static constexpr std::uint64_t defaultRate = std::uint64_t{2} << 20;

    bool enabled = true;
    updater::Updater::BackgroundPace pace{.transfers = 2, .bytesPerSecond = defaultRate};
};

// What the settings file says; the defaults where it is missing, malformed or silent.
BackgroundUpdates backgroundUpdates(const std::filesystem::path& settings);

// Records the player's choice from the menu; logs and keeps the file as it is on failure.
void rememberBackgroundUpdates(const std::filesystem::path& settings, bool enabled);

} // namespace vantorix::app
