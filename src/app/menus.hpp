// The menu bar: the application menu (About, Verify Game Files, Update in the Background, Hide,
// Quit) and the Window
// menu (Minimize, Close, Toggle Full Screen), with their shortcuts.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace vantorix::app {

// Installs the menu bar on the application. The actions named there live on the application
// ("app.*") and on the window ("win.*", see addWindowActions). The items show their shortcuts;
// the shortcuts themselves belong to the window (addWindowShortcuts).
void installMenuBar(GtkApplication* app);

// What the application's actions act on. `quit` ends the launcher, through the page (see
// page_exit.hpp); `about` shows the About dialog; `verify` checks and mends the game files;
// `backgroundUpdates` hears the player turn updates in the background on or off.
struct AppActions {
    std::function<GtkWindow*()> window;
    std::function<void()> quit;
    std::function<void()> about;
    std::function<void()> verify;
    std::function<void(bool)> backgroundUpdates;
};

// The application's actions; `actions` must outlive the application's run.
void addAppActions(GtkApplication* app, const AppActions& actions);

// Ticks or clears Update in the Background without telling `backgroundUpdates`.
void showBackgroundUpdates(GtkApplication* app, bool enabled);

// Minimize, Close and Toggle Full Screen on the window itself.
void addWindowActions(GtkApplicationWindow* window);

// The menu items' shortcuts, on the window. The game page sees every key first: a shortcut acts
// only on a key that comes back from the page unhandled (the page did not call preventDefault
// on it), or on one that never went to the page because it does not have the focus.
void addWindowShortcuts(GtkWindow* window);

} // namespace vantorix::app
