/*
 * Builds a change list from bare paths, leaving each file's current, identity and digest empty,
 * and copies the paths back out in list order.
 */
#include "updater/change_set.hpp"

#include <utility>

namespace vantorix::updater {

ChangeSet::ChangeSet(std::vector<std::string> paths) {
    files.reserve(paths.size());
    for (auto& path : paths)
        files.push_back({.path = std::move(path)});
}

std::vector<std::string> ChangeSet::paths() const {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& file : files)
        paths.push_back(file.path);
    return paths;
}

} // namespace vantorix::updater
