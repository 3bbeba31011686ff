// The --exclude globs and how they pick the files left out of a publish.
//
// A GLOB without a "/" is matched against every name along a file's path, each folder's and
// the file's own: "*.psd", ".*", "Thumbs.db", "src".
// A GLOB with a "/" is matched against the path relative to the game folder, of the file and
// of each folder on the way to it, with "*", "?" and "[...]" never matching a "/":
// "docs/*.md", "raw/drafts". A leading "/" is ignored, so "/docs" and "docs" are the same.
// A folder that matches is left out with everything in it. "*" also matches a leading ".".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::publish {

class Exclusions {
  public:
    Exclusions() = default;
    explicit Exclusions(std::vector<std::string> globs);

    // The first glob that matches this entry itself (a file, or a folder given without a
    // trailing "/"), its ancestors not considered. A walk that checks every folder before
    // entering it needs no more than this.
    std::optional<std::size_t> matchingGlob(std::string_view relative) const;

    // Whether the file at `relative` is left out, through itself or any folder above it.
    bool leavesOut(std::string_view relative) const;

    const std::vector<std::string>& globs() const { return globs_; }

  private:
    std::vector<std::string> globs_;
};

} // namespace vantorix::publish
