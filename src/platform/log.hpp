// The launcher's log: each line goes to standard error, stamped with local time and the
// process id, and its text also to the system log. There are no levels. The text is written
// with its control characters escaped (text/escaped.hpp), so that a version, a path or a
// server's message inside it can never end the line or forge another one.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vantorix::platform {

void log(std::string_view text);

// Logs `text` and ends the process: for what a correctly installed launcher always has.
[[noreturn]] void fatal(std::string_view text);

// "YYYY-MM-DD HH:MM:SS.mmm PROGRAM[pid] text" (PROGRAM: identity.hpp), without a line end, the
// text escaped.
std::string logLine(const std::tm& local, int milliseconds, long pid, std::string_view text);

} // namespace vantorix::platform
