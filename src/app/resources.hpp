// Where the launcher finds what it ships: the prefix above the executable's bin folder.
#pragma once

#include <filesystem>

namespace vantorix::app {

// share/PROGRAM/game (identity.hpp) beside the executable's bin folder. Ends the process with a
// fatal message when it is missing, since a correctly installed launcher always has it.
std::filesystem::path shippedGame();

// share/icons beside the executable's bin folder, for the application icon.
std::filesystem::path iconFolder();

} // namespace vantorix::app
