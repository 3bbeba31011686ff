// Finding the file that answers a request: the first root that holds a regular file under the
// target, opened beneath that root.
#pragma once

#include "platform/unique_fd.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::server {

struct FoundFile {
    enum class Outcome { found, missing, outOfDescriptors };
    Outcome outcome = Outcome::missing;
    platform::UniqueFd fd;
    std::uint64_t size = 0;
    std::string path; // the candidate's path text, for its extension
};

// Tries the roots in order. A root is skipped when the target leaves it, names a folder or
// anything but a regular file, or names nothing readable. Running out of descriptors stops the
// search, with outOfDescriptors: going on to the next root would answer with another version
// of the file. The size comes from the open file that is sent, so a folder swap during the
// request cannot make the two disagree.
FoundFile findFile(const std::vector<std::string>& roots, std::string_view target);

} // namespace vantorix::server
