// Text made fit for one line of a message, such as a manifest path in a refusal.
#pragma once

#include <string>
#include <string_view>

namespace vantorix::release {

// `text` in double quotes, with quotes and backslashes escaped and control characters and DEL
// written as \xNN. Bytes from 0x80 up are kept when `utf8` says the whole text is UTF-8, and
// written as \xNN otherwise, so that no broken sequence reaches a terminal.
std::string quoted(std::string_view text, bool utf8);

} // namespace vantorix::release
