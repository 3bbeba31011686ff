// The launcher's command line: it runs the game when given nothing, and otherwise only prints.
#pragma once

#include <iosfwd>
#include <optional>

namespace vantorix::app {

// Handles the options: --version prints the launcher's version and the installed game's, --help
// prints the options, each with status 0; anything else is an error with status 2. Nothing when
// there are no arguments and the launcher should start. Reads no folder but the live one, and
// changes nothing.
std::optional<int> handleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err);

} // namespace vantorix::app
