// Where a manifest path lies inside a game folder. Every folder the program keeps game files in
// (the live folder, staging, the shipped copy, a download store's work folder) uses this rule.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorix::release {

// The path without its leading "/", appended to `folder`. Never replaces `folder`, whatever the
// path holds.
std::filesystem::path locate(const std::filesystem::path& folder, std::string_view manifestPath);
// The same as text, for loops over many files, where making a path object is costly.
std::string locateText(const std::filesystem::path& folder, std::string_view manifestPath);

} // namespace vantorix::release
