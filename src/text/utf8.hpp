// Strict UTF-8: the shortest form only, no surrogates, nothing above U+10FFFF. NUL is allowed.
#pragma once

#include <string_view>

namespace vantorix::text {

bool isValidUtf8(std::string_view bytes);

} // namespace vantorix::text
