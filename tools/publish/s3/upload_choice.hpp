// Which files a publish sends, and the list that makes an interrupted publish safe to follow
// with any other. Pure: the published state comes in as values.
#pragma once

#include "publish/destination.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::publish {

// Positions in `relatives` of the files to send, given each file's digest: every file when
// nothing is published; else each file that the published manifest does not list with the
// same digest, and each file an unfinished run may have replaced (published.pending), whatever
// its digest.
std::vector<std::size_t> chooseUploads(const std::vector<std::string>& relatives,
                                       const std::vector<std::string>& digests,
                                       const Published& published);

// The pending list as stored: a JSON object with "files", the relative paths in byte order.
std::string pendingText(const std::set<std::string>& relatives);

// The paths of a stored pending list; nothing when the text is not one.
std::optional<std::set<std::string>> parsePending(std::string_view text);

} // namespace vantorix::publish
