// vantorix-bare-webview: one GTK window holding one WebKit web view that loads the address given,
// and nothing else: no menus, no update check, no server of its own. bench/launch starts it the
// same way as the launcher, as the floor for the launcher's start-up time and memory.
#include <cstdio>
#include <gtk/gtk.h>
#include <memory>
#include <webkit/webkit.h>

namespace {

struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vantorix-bare-webview URL\n");
        return 2;
    }
    gtk_init();
    std::unique_ptr<GMainLoop, MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));

    // The toplevel belongs to GTK's list of windows; the web view to the window.
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    GtkWidget* web = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), web);
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop.get());

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), argv[1]);
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(loop.get());
    return 0;
}
