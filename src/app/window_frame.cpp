/*
 * Keeps the window's size and its maximized and fullscreen flags in one group of the settings
 * file. Loading gives a frame with a positive size or nothing; saving loads the file again and
 * sets just these four keys before writing it back.
 */
#include "app/window_frame.hpp"

#include "platform/log.hpp"
#include "platform/settings.hpp"

namespace vantorix::app {

namespace {

constexpr const char* kGroup = "TavrinelWindow";

} // namespace

std::optional<WindowFrame> loadFrame(const std::filesystem::path& settings) {
    const auto file = platform::Settings::load(settings);
    if (!file || !file->hasGroup(kGroup))
        return std::nullopt;
    const auto width = file->integer(kGroup, "width");
    const auto height = file->integer(kGroup, "height");
    // The size counts only as a whole: a width of 1280 with a height of 0, or with none, gives no
    // frame.
    if (!width || !height || *width <= 0 || *height <= 0)
        return std::nullopt;
    // A flag that cannot be read counts as false and does not discard the size.
    return WindowFrame{*width, *height, file->boolean(kGroup, "maximized").value_or(false),
                       file->boolean(kGroup, "fullscreen").value_or(false)};
}

void saveFrame(const std::filesystem::path& settings, const WindowFrame& frame) {
    auto file = platform::Settings::load(settings);
    if (!file) {
        platform::log("[settings] the window size was not saved, the file is kept as it is: " +
                      file.error().description);
        return;
    }
    file->setInteger(kGroup, "width", frame.width);
    file->setInteger(kGroup, "height", frame.height);
    file->setBoolean(kGroup, "maximized", frame.maximized);
    file->setBoolean(kGroup, "fullscreen", frame.fullscreen);
    if (const auto saved = file->save(); !saved)
        platform::log("[settings] the window size was not saved: " + saved.error().description);
}

} // namespace vantorix::app
