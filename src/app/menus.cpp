#include "app/menus.hpp"

#include "platform/callback_guard.hpp"
#include "platform/glib_ptr.hpp"


namespace vantorix::app {

namespace {

using platform::GObjectPtr;

void addAction(GActionMap* map, const char* name, GCallback activate, gpointer data) {
    auto action = GObjectPtr<GSimpleAction>::take(g_simple_action_new(name, nullptr));
    g_signal_connect(action.get(), "activate", activate, data);
    g_action_map_add_action(map, G_ACTION(action.get()));
}

void onAbout(GSimpleAction*, GVariant*, gpointer data) {
    platform::callGuarded("about", [data] {
        GtkWindow* parent = static_cast<const AppActions*>(data)->window();
        gtk_show_about_dialog(parent, "program-name", "Vantorix", "version", VANTORIX_VERSION,
                              "logo-icon-name", "vantorix", "comments",
                              "Plays Vantorix and keeps it up to date.", nullptr);
    });
}

void onVerify(GSimpleAction*, GVariant*, gpointer data) {
    platform::callGuarded("verify", [data] { static_cast<const AppActions*>(data)->verify(); });
}

void onHide(GSimpleAction*, GVariant*, gpointer data) {
    platform::callGuarded("hide", [data] {
        if (GtkWindow* window = static_cast<const AppActions*>(data)->window())
            gtk_window_minimize(window);
    });
}

void onQuit(GSimpleAction*, GVariant*, gpointer data) {
    platform::callGuarded("quit", [data] {
        static_cast<const AppActions*>(data)->beforeQuit();
        g_application_quit(G_APPLICATION(g_application_get_default()));
    });
}

void onMinimize(GSimpleAction*, GVariant*, gpointer window) {
    gtk_window_minimize(GTK_WINDOW(window));
}

void onClose(GSimpleAction*, GVariant*, gpointer window) {
    gtk_window_close(GTK_WINDOW(window));
}

void onToggleFullscreen(GSimpleAction*, GVariant*, gpointer window) {
    if (gtk_window_is_fullscreen(GTK_WINDOW(window)))
        gtk_window_unfullscreen(GTK_WINDOW(window));
    else
        gtk_window_fullscreen(GTK_WINDOW(window));
}

void setAccel(GtkApplication* app, const char* action, const char* accel) {
    const char* accels[] = {accel, nullptr};
    gtk_application_set_accels_for_action(app, action, accels);
}

} // namespace

void installMenuBar(GtkApplication* app) {
    auto appMenu = GObjectPtr<GMenu>::take(g_menu_new());
    auto about = GObjectPtr<GMenu>::take(g_menu_new());
    g_menu_append(about.get(), "About Vantorix", "app.about");
    auto game = GObjectPtr<GMenu>::take(g_menu_new());
    g_menu_append(game.get(), "Verify Game Files", "app.verify");
    auto session = GObjectPtr<GMenu>::take(g_menu_new());
    g_menu_append(session.get(), "Hide Vantorix", "app.hide");
    g_menu_append(session.get(), "Quit Vantorix", "app.quit");
    // Sections draw the separators between About, Verify and the rest.
    g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(about.get()));
    g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(game.get()));
    g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(session.get()));

    auto windowMenu = GObjectPtr<GMenu>::take(g_menu_new());
    g_menu_append(windowMenu.get(), "Minimize", "win.minimize");
    g_menu_append(windowMenu.get(), "Close", "win.close");
    g_menu_append(windowMenu.get(), "Toggle Full Screen", "win.fullscreen");

    auto bar = GObjectPtr<GMenu>::take(g_menu_new());
    g_menu_append_submenu(bar.get(), "Vantorix", G_MENU_MODEL(appMenu.get()));
    g_menu_append_submenu(bar.get(), "Window", G_MENU_MODEL(windowMenu.get()));
    gtk_application_set_menubar(app, G_MENU_MODEL(bar.get()));

    setAccel(app, "app.hide", "<Control>h");
    setAccel(app, "app.quit", "<Control>q");
    setAccel(app, "win.minimize", "<Control>m");
    setAccel(app, "win.close", "<Control>w");
    setAccel(app, "win.fullscreen", "F11");
    setAccel(app, "win.skip", "Escape");
}

void addAppActions(GtkApplication* app, const AppActions& actions) {
    const auto data = const_cast<AppActions*>(&actions);
    addAction(G_ACTION_MAP(app), "about", G_CALLBACK(onAbout), data);
    addAction(G_ACTION_MAP(app), "verify", G_CALLBACK(onVerify), data);
    addAction(G_ACTION_MAP(app), "hide", G_CALLBACK(onHide), data);
    addAction(G_ACTION_MAP(app), "quit", G_CALLBACK(onQuit), data);
}

void addWindowActions(GtkApplicationWindow* window) {
    addAction(G_ACTION_MAP(window), "minimize", G_CALLBACK(onMinimize), window);
    addAction(G_ACTION_MAP(window), "close", G_CALLBACK(onClose), window);
    addAction(G_ACTION_MAP(window), "fullscreen", G_CALLBACK(onToggleFullscreen), window);
}

} // namespace vantorix::app
