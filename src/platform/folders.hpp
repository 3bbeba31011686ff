// Where the launcher keeps its per-user files, after the XDG base-directory rules.
#pragma once

#include "platform/environment.hpp"

#include <filesystem>
#include <optional>

namespace vantorix::platform {

// $XDG_DATA_HOME, or ~/.local/share when it is unset, empty or relative, plus the game's folder
// name (identity.hpp).
// Nothing when neither it nor HOME names a folder.
std::optional<std::filesystem::path> dataFolder(const Environment& env);

// $XDG_CONFIG_HOME, or ~/.config likewise, plus the game's folder name and "settings.ini".
std::optional<std::filesystem::path> settingsFile(const Environment& env);

// The running program's executable file.
std::filesystem::path runningExecutable();

} // namespace vantorix::platform
