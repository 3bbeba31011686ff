// The launcher's command line: it runs the game when given nothing, and otherwise only prints.
#pragma once

#include <iosfwd>
#include <optional>

namespace vantorix::app {

// Handles the options: --version prints the launcher's version and the installed game's, --help
// prints the options, each with status 0; --verify checks the game files and mends them (see
// runVerify); anything else is an error with status 2. Nothing when there are no arguments and
// the launcher should start. Only --verify changes anything.
std::optional<int> handleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err);

// --verify: with the launcher's lock, repairs what an interrupted update left behind, checks
// every game file against the installed update's manifest and fetches again what differs or is
// missing (updater/repair.hpp); prints a summary. Status 0 when all files match or all were
// mended, 1 otherwise (also when another launcher holds the lock).
int runVerify(std::ostream& out, std::ostream& err);

} // namespace vantorix::app
