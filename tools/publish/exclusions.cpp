/*
 * Matches relative paths against the globs with fnmatch. leavesOut asks matchingGlob about each
 * folder above a path, outermost first, and then about the path itself; the first match settles
 * it.
 */
#include "publish/exclusions.hpp"

#include <fnmatch.h>

namespace vantorix::publish {

Exclusions::Exclusions(std::vector<std::string> globs) : globs_(std::move(globs)) {
    // Stripped before matchingGlob looks for a "/", so "/docs" becomes "docs" and is matched
    // against names at any depth.
    for (auto& glob : globs_)
        if (glob.starts_with('/'))
            glob.erase(0, 1);
}

std::optional<std::size_t> Exclusions::matchingGlob(std::string_view relative) const {
    const std::string path(relative);
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (std::size_t i = 0; i < globs_.size(); ++i) {
        const std::string& glob = globs_[i];
        const bool matched = glob.find('/') == std::string::npos
                                 ? ::fnmatch(glob.c_str(), name.c_str(), 0) == 0
                                 : ::fnmatch(glob.c_str(), path.c_str(), FNM_PATHNAME) == 0;
        if (matched)
            return i;
    }
    return std::nullopt;
}

bool Exclusions::leavesOut(std::string_view relative) const {
    // For "a/b/c.txt" this asks about "a", then "a/b"; the whole path follows after the loop.
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1))
        if (matchingGlob(relative.substr(0, slash)))
            return true;
    return matchingGlob(relative).has_value();
}

} // namespace vantorix::publish
