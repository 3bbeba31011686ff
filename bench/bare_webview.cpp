// vantorix-bare-webview: one GTK window holding one WebKit web view that loads the address given,
// and nothing else: no menus, no update check, no server of its own. bench/launch starts it the
// same way as the launcher, as the floor for the launcher's start-up time and memory.
//   vantorix-bare-webview [--proxy PROXY] URL
// With --proxy, the view's plain-http requests go to PROXY (as the launcher sends its page's to
// its own server), so that the cost of the proxy can be measured against a direct load.
#include <cstdio>
#include <gtk/gtk.h>
#include <memory>
#include <string_view>
#include <webkit/webkit.h>

namespace {

struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

} // namespace

int main(int argc, char** argv) {
    const bool proxied = argc == 4 && std::string_view(argv[1]) == "--proxy";
    if (argc != 2 && !proxied) {
        std::fprintf(stderr, "usage: vantorix-bare-webview [--proxy PROXY] URL\n");
        return 2;
    }
    const char* url = argv[argc - 1];
    gtk_init();
    std::unique_ptr<GMainLoop, MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));

    // The toplevel belongs to GTK's list of windows; the web view to the window.
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    GtkWidget* web = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), web);
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop.get());

    if (proxied) {
        WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(nullptr, nullptr);
        webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", argv[2]);
        webkit_network_session_set_proxy_settings(
            webkit_web_view_get_network_session(WEBKIT_WEB_VIEW(web)),
            WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), url);
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(loop.get());
    return 0;
}
