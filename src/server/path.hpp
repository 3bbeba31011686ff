// Pure path steps of resolving a request target against a root folder. Paths are bytes: they
// are joined and standardised as text, never through std::filesystem's appending rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorix::server {

// Drops "." and empty components and removes each ".." with the component before it.
// "/a/./b/../c/" becomes "/a/c"; an absolute path stays absolute.
std::string standardize(std::string_view path);

// The file that `target` names under the standardised `root`, or nothing when the name leaves
// the root, is the root itself, or holds a NUL byte.
std::optional<std::string> candidate(std::string_view root, std::string_view target);

// The text after the last "." of the last path component; empty when there is none, when the
// name only starts with the dot, or when it ends with it.
std::string_view pathExtension(std::string_view path);

} // namespace vantorix::server
