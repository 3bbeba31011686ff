// The window's size and state, kept in the settings file under [TavrinelWindow] so that each
// launch opens the window as the player left it. GTK 4 has no window position to keep.
#pragma once

#include <filesystem>
#include <optional>

namespace vantorix::app {

struct WindowFrame {
    int width = 1280;
    int height = 720;
    bool maximized = false;
    bool fullscreen = false;
};

// The saved frame; nothing when the file or the group is missing or a size is not positive.
std::optional<WindowFrame> loadFrame(const std::filesystem::path& settings);

// Writes the frame into its group, keeping every other group, key and comment of the file. The
// new file replaces the old one by a rename, so a crash never leaves half of it. A file that
// exists but cannot be read or does not parse is the player's own and is left exactly as it is:
// the frame is not saved, and one line is logged.
void saveFrame(const std::filesystem::path& settings, const WindowFrame& frame);

} // namespace vantorix::app
