/*
 * Joins the installed game's version, a note on where it came from and the launcher's own version
 * into the texts of GTK's stock About dialog.
 */
#include "app/about.hpp"

#include "platform/identity.hpp"

#include <string>

namespace vantorix::app {

void showAbout(GtkWindow* parent, const GameVersion& game) {
    const std::string version =
        game.version + (game.updated ? " (installed by an update)" : " (as shipped)");
    const std::string comments = std::string("Game launcher ") + identity::launcherVersion +
                                 "\nPlays " + identity::displayName + " and keeps it up to date.";
    // The two named strings keep their c_str() pointers valid during the call; the null ends the
    // property list.
    gtk_show_about_dialog(parent, "program-name", identity::displayName, "version", version.c_str(),
                          "logo-icon-name", identity::iconName, "comments", comments.c_str(),
                          nullptr);
}

} // namespace vantorix::app
