// The About dialog: the game's name and installed version, and the launcher's version.
#pragma once

#include "app/game_version.hpp"

#include <gtk/gtk.h>

namespace vantorix::app {

// Shows the dialog over `parent` (may be null). `game` is read beforehand, off the GTK thread.
void showAbout(GtkWindow* parent, const GameVersion& game);

} // namespace vantorix::app
