// Strict UTF-8: the shortest form only, no surrogates, nothing above U+10FFFF. NUL is allowed.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantorix::text {

bool isValidUtf8(std::string_view bytes);

// The length (1 to 4) of the valid UTF-8 sequence that `bytes` begins with; 0 when it begins
// with no valid sequence or is empty.
std::size_t sequenceLength(std::string_view bytes);

} // namespace vantorix::text
