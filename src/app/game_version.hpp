// Which version of the game is installed: the one the last update brought, else the one the
// package shipped. Reads the live folder's marker, so it runs off the GTK thread.
#pragma once

#include <string>

namespace vantorix::app {

struct GameVersion {
    std::string version;
    bool updated = false; // false: the game is as the package shipped it
};

GameVersion installedGameVersion();

} // namespace vantorix::app
