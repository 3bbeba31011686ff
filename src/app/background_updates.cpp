/*
 * Reads and writes the background update choices in the settings file, loading it afresh on each
 * call, so that a failed load gives a reader the defaults and makes a writer give up.
 */
#include "app/background_updates.hpp"

#include "platform/log.hpp"
#include "platform/settings.hpp"

namespace vantorix::app {

namespace {

constexpr const char* kGroup = "Defaults";
constexpr const char* kEnabled = "BackgroundUpdates";
constexpr const char* kRate = "BackgroundRateLimit";

} // namespace

BackgroundUpdates backgroundUpdates(const std::filesystem::path& settings) {
    BackgroundUpdates chosen;
    const auto file = platform::Settings::load(settings);
    if (!file)
        return chosen;
    // Without a usable value, updates count as on.
    chosen.enabled = file->boolean(kGroup, kEnabled).value_or(true);
    // The stored rate is in units of 1024 bytes per second: 512 gives 524288. A negative or absent
    // one leaves the default pace.
    if (const auto rate = file->integer(kGroup, kRate); rate && *rate >= 0)
        chosen.pace.bytesPerSecond = static_cast<std::uint64_t>(*rate) * 1024;
    return chosen;
}

void rememberBackgroundUpdates(const std::filesystem::path& settings, bool enabled) {
    auto file = platform::Settings::load(settings);
    if (!file) {
        // Returning before save() leaves a file that failed to load untouched.
        platform::log("[settings] the background updates choice was not saved, the file is kept "
                      "as it is: " +
                      file.error().description);
        return;
    }
    file->setBoolean(kGroup, kEnabled, enabled);
    if (const auto saved = file->save(); !saved)
        platform::log("[settings] the background updates choice was not saved: " +
                      saved.error().description);
}

} // namespace vantorix::app
