// Makes saves as a launcher of before the fixed origin left them: a page of
// http://127.0.0.1:PORT, in the launcher's web storage folder, writes localStorage, IndexedDB
// and the origin-private file system through the same WebKit.
//   old_saves STORAGE ORIGIN SCRIPT PROXY
// STORAGE is the launcher's "web" folder, ORIGIN the old origin, SCRIPT the body of an async
// function that writes the saves, PROXY an http server that answers any address (nginx): the
// page of ORIGIN comes from it, since nothing may listen on ORIGIN's port. Exits 0 once the
// script has run, 1 when it failed.
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

namespace {

struct Run {
    GMainLoop* loop;
    const char* script;
    int status = 1;
};

void ran(GObject* view, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<Run*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (error) {
        std::fprintf(stderr, "old_saves: %s\n", error->message);
        g_error_free(error);
    } else {
        run->status = 0;
        g_object_unref(value);
    }
    g_main_loop_quit(run->loop);
}

void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* run = static_cast<Run*>(data);
    if (event == WEBKIT_LOAD_FINISHED)
        webkit_web_view_call_async_javascript_function(view, run->script, -1, nullptr, nullptr,
                                                       nullptr, nullptr, ran, run);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: old_saves STORAGE ORIGIN SCRIPT PROXY\n");
        return 2;
    }
    gtk_init();
    const std::string storage = argv[1];
    WebKitNetworkSession* session =
        webkit_network_session_new((storage + "/data").c_str(), (storage + "/cache").c_str());
    WebKitSettings* settings = webkit_settings_new();
    // As the launcher has them: the origin-private file system is off in this WebKit otherwise.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string id = webkit_feature_get_identifier(feature);
        if (id == "StorageAPI" || id == "StorageAPIEstimate" || id == "FileSystem" ||
            id == "FileSystemWritableStream" || id == "AccessHandle")
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "network-session", session, "settings", settings, nullptr)));
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    Run run{g_main_loop_new(nullptr, FALSE), argv[3]};
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), &run);
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(argv[4], nullptr);
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    webkit_web_view_load_uri(view, (std::string(argv[2]) + "/").c_str());
    g_main_loop_run(run.loop);
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(view);
    g_object_unref(settings);
    // Releasing the session lets the storage reach the disk, as the launcher does at its end.
    g_object_unref(session);
    g_main_loop_unref(run.loop);
    return run.status;
}
