// Text made fit for one line of the log. Versions, paths, addresses and the messages of
// servers and libraries come from outside; none of them may end a line, begin a forged one or
// reach a terminal as a control sequence.
#pragma once

#include <string>
#include <string_view>

namespace vantorix::text {

// `text` with every control character written out: a line feed as \n, a tab as \t, any other
// C0 control, DEL and the C1 controls (U+0080 to U+009F) as \xNN per byte, and each byte that
// is not part of valid UTF-8 as \xNN too. Everything else, a backslash included, is kept, so
// a line without control characters comes out as it went in.
std::string escaped(std::string_view text);

} // namespace vantorix::text
