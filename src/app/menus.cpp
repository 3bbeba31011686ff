#include "app/menus.hpp"

#include "platform/callback_guard.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/identity.hpp"

#include <string>

#include <string_view>

namespace vantorix::app {

namespace {

using platform::GObjectPtr;

void addAction(GActionMap* map, const char* name, GCallback activate, gpointer data) {
    auto action = GObjectPtr<GSimpleAction>::take(g_simple_action_new(name, nullptr));
    g_signal_connect(action.get(), "activate", activate, data);
    g_action_map_add_action(map, G_ACTION(action.get()));
}

void onAbout(GSimpleAction*, GVariant*, gpointer data) {
    platform::callGuarded("about", [data] { static_cast<const AppActions*>(data)->about(); });
}

void onVerify(GSimpleAction*, GVariant*, gpointer data) {
    platform::callGuarded("verify", [data] { static_cast<const AppActions*>(data)->verify(); });
}

// A checkable item: the action's state is the tick, and activating it flips the state.
void onBackgroundUpdates(GSimpleAction* action, GVariant*, gpointer data) {
    platform::callGuarded("background-updates", [action, data] {
        const platform::GVariantPtr state(g_action_get_state(G_ACTION(action)));
        const bool enabled = !g_variant_get_boolean(state.get());
        g_simple_action_set_state(action, g_variant_new_boolean(enabled));
        static_cast<const AppActions*>(data)->backgroundUpdates(enabled);
    });
}

void onHide(GSimpleAction*, GVariant*, gpointer data) {
    platform::callGuarded("hide", [data] {
        if (GtkWindow* window = static_cast<const AppActions*>(data)->window())
            gtk_window_minimize(window);
    });
}

void onQuit(GSimpleAction*, GVariant*, gpointer data) {
    platform::callGuarded("quit", [data] { static_cast<const AppActions*>(data)->quit(); });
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

// The menus' shortcuts. Application accelerators would act in the capture phase, before the web
// view has seen the key, so a game that uses Ctrl with letters would lose its window to Ctrl+W.
// These are shown in the menus and handled by the window once the page has passed on a key.
struct Shortcut {
    const char* action;
    const char* accel;
};
constexpr Shortcut kShortcuts[] = {
    {"app.hide", "<Control>h"},  {"app.quit", "<Control>q"}, {"win.minimize", "<Control>m"},
    {"win.close", "<Control>w"}, {"win.fullscreen", "F11"},
};

const char* accelFor(std::string_view action) {
    for (const auto& shortcut : kShortcuts)
        if (action == shortcut.action)
            return shortcut.accel;
    return nullptr;
}

// An item that shows its action's shortcut beside its title.
void appendItem(GMenu* menu, const char* title, const char* action) {
    auto item = GObjectPtr<GMenuItem>::take(g_menu_item_new(title, action));
    if (const char* accel = accelFor(action))
        g_menu_item_set_attribute(item.get(), "accel", "s", accel);
    g_menu_append_item(menu, item.get());
}

} // namespace

void installMenuBar(GtkApplication* app) {
    auto appMenu = GObjectPtr<GMenu>::take(g_menu_new());
    auto about = GObjectPtr<GMenu>::take(g_menu_new());
    const std::string name = identity::displayName;
    g_menu_append(about.get(), ("About " + name).c_str(), "app.about");
    auto game = GObjectPtr<GMenu>::take(g_menu_new());
    g_menu_append(game.get(), "Verify Game Files", "app.verify");
    g_menu_append(game.get(), "Update in the Background", "app.background-updates");
    auto session = GObjectPtr<GMenu>::take(g_menu_new());
    appendItem(session.get(), ("Hide " + name).c_str(), "app.hide");
    appendItem(session.get(), ("Quit " + name).c_str(), "app.quit");
    // Sections draw the separators between About, Verify and the rest.
    g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(about.get()));
    g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(game.get()));
    g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(session.get()));

    auto windowMenu = GObjectPtr<GMenu>::take(g_menu_new());
    appendItem(windowMenu.get(), "Minimize", "win.minimize");
    appendItem(windowMenu.get(), "Close", "win.close");
    appendItem(windowMenu.get(), "Toggle Full Screen", "win.fullscreen");

    auto bar = GObjectPtr<GMenu>::take(g_menu_new());
    g_menu_append_submenu(bar.get(), name.c_str(), G_MENU_MODEL(appMenu.get()));
    g_menu_append_submenu(bar.get(), "Window", G_MENU_MODEL(windowMenu.get()));
    gtk_application_set_menubar(app, G_MENU_MODEL(bar.get()));

    // Escape belongs to the update screen while it is up, before the page: the action exists
    // only then (UpdateView::bindSkip), and without it the key goes on to the page.
    const char* escape[] = {"Escape", nullptr};
    gtk_application_set_accels_for_action(app, "win.skip", escape);
}

void addAppActions(GtkApplication* app, const AppActions& actions) {
    const auto data = const_cast<AppActions*>(&actions);
    addAction(G_ACTION_MAP(app), "about", G_CALLBACK(onAbout), data);
    addAction(G_ACTION_MAP(app), "verify", G_CALLBACK(onVerify), data);
    auto background = GObjectPtr<GSimpleAction>::take(
        g_simple_action_new_stateful("background-updates", nullptr, g_variant_new_boolean(TRUE)));
    g_signal_connect(background.get(), "activate", G_CALLBACK(onBackgroundUpdates), data);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(background.get()));
    addAction(G_ACTION_MAP(app), "hide", G_CALLBACK(onHide), data);
    addAction(G_ACTION_MAP(app), "quit", G_CALLBACK(onQuit), data);
}

void showBackgroundUpdates(GtkApplication* app, bool enabled) {
    if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app), "background-updates"))
        g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(enabled));
}

void addWindowShortcuts(GtkWindow* window) {
    // The bubble phase: a key reaches it only after the focused widget let it go. The web view
    // stops every key, hands it to the page, and puts back each one that the page did not
    // handle, which then bubbles up to here.
    GtkEventController* controller = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_BUBBLE);
    gtk_event_controller_set_name(controller, "vantorix-window-shortcuts");
    for (const auto& shortcut : kShortcuts) {
        GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(shortcut.accel);
        if (trigger == nullptr)
            g_error("unparsable shortcut %s", shortcut.accel);
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(controller),
            gtk_shortcut_new(trigger, gtk_named_action_new(shortcut.action)));
    }
    gtk_widget_add_controller(GTK_WIDGET(window), controller);
}

void addWindowActions(GtkApplicationWindow* window) {
    addAction(G_ACTION_MAP(window), "minimize", G_CALLBACK(onMinimize), window);
    addAction(G_ACTION_MAP(window), "close", G_CALLBACK(onClose), window);
    addAction(G_ACTION_MAP(window), "fullscreen", G_CALLBACK(onToggleFullscreen), window);
}

} // namespace vantorix::app
