// Where one path lies in relation to another, judged on the paths alone.
#pragma once

#include <filesystem>

namespace vantorix::publish {

// Whether `path` is `folder` itself or lies below it. Both must be absolute and hold no links,
// "." or ".." (as std::filesystem::canonical gives them); nothing on disk is looked at.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace vantorix::publish
