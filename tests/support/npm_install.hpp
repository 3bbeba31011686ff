// Programs from the npm registry for tests that need them: installed with their dependencies
// once into a cache folder in the build tree, and found there afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantorix::test {

// The node_modules folder that holds `name`@`version` and what it needs, under `cache`;
// nothing (and why, in `why`) when npm or the registry cannot be reached.
std::optional<std::filesystem::path> npmInstall(const std::filesystem::path& cache,
                                                const std::string& name, const std::string& version,
                                                std::string& why);

} // namespace vantorix::test
