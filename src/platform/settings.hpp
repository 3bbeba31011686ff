// The user's settings: a key file (groups of key=value lines) in the settings folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantorix::platform {

// The text value of `key` in `group`; nothing when the file is missing or malformed, or the
// key is absent or not valid UTF-8.
std::optional<std::string> readSetting(const std::filesystem::path& file, const std::string& group,
                                       const std::string& key);

} // namespace vantorix::platform
