#include "app/web_view.hpp"

#include "app/first_paint.hpp"
#include "app/navigation.hpp"
#include "app/page_exit.hpp"
#include "platform/callback_guard.hpp"
#include "platform/identity.hpp"
#include "platform/languages.hpp"
#include "platform/main_thread.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorix::app {

namespace {

// How long a change of proxy may take to be in force before the page loads regardless.
constexpr std::chrono::milliseconds kRoutingLimit{2000};

// Runtimes keep saves through the Storage API and the origin-private file system, which this
// WebKit ships switched off. Their data lives with the rest of the page's storage.
constexpr const char* kStorageFeatures[] = {
    "StorageAPI", "StorageAPIEstimate", "FileSystem", "FileSystemWritableStream", "AccessHandle",
};

void enableStorageFeatures(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view id = webkit_feature_get_identifier(feature);
        for (const char* wanted : kStorageFeatures)
            if (id == wanted)
                webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
}

// The page reads the first language as navigator.language. Under the C locale WebKit would say
// "C", which runtimes reject as a language tag.
void setLanguages(WebKitWebContext* context) {
    const auto tags = platform::userLanguages();
    std::vector<const gchar*> list;
    for (const auto& tag : tags)
        list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

} // namespace

platform::GObjectPtr<WebKitWebView> createWebView(const std::filesystem::path& storage) {
    const auto data = storage / "data";
    const auto cache = storage / "cache";
    auto session = platform::GObjectPtr<WebKitNetworkSession>::take(
        webkit_network_session_new(data.c_str(), cache.c_str()));
    // Media wait for the player's first click or key unless the build lets the game start them.
    auto policies =
        platform::GObjectPtr<WebKitWebsitePolicies>::take(webkit_website_policies_new_with_policies(
            "autoplay", VANTORIX_AUTOPLAY ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_DENY, nullptr));

    auto settings = platform::GObjectPtr<WebKitSettings>::take(webkit_settings_new());
    webkit_settings_set_media_playback_requires_user_gesture(settings.get(), !VANTORIX_AUTOPLAY);
    webkit_settings_set_enable_fullscreen(settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(settings.get(), VANTORIX_DEVELOPER_TOOLS);
    webkit_settings_set_user_agent_with_application_details(settings.get(), identity::userAgentName,
                                                            identity::launcherVersion);
    enableStorageFeatures(settings.get());

    auto content =
        platform::GObjectPtr<WebKitUserContentManager>::take(webkit_user_content_manager_new());
    addFirstPaintReport(content.get());
    addExitScripts(content.get());

    auto web = platform::GObjectPtr<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "network-session", session.get(), "website-policies", policies.get(),
        "settings", settings.get(), "user-content-manager", content.get(), nullptr)));

    setLanguages(webkit_web_view_get_context(web.get()));

    // The window's dark background shows through until the page paints.
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(web.get(), &transparent);
    // A blank page now starts the web process while the update check runs, so that the game
    // page does not wait for it later.
    webkit_web_view_load_uri(web.get(), "about:blank");
    return web;
}

void prepareWebEngine() {
    if (VANTORIX_CROSS_ORIGIN_ISOLATION)
        g_setenv("JSC_useSharedArrayBuffer", "1", TRUE);
}

void routeThroughServer(WebKitWebView* web, std::uint16_t port, bool everyHttp,
                        std::function<void()> then) {
    // Every plain-http request of the page goes to the game server as its proxy, so the page can
    // have an address that names no port: its origin, the key of every save, stays the same
    // whichever port was free. https goes direct, and so, unless `everyHttp`, do requests to
    // this machine's own servers by address; the game server answers no other host (see
    // server/request.hpp). (A name in this list would also take every name below it,
    // game.localhost with "localhost".)
    const char* direct[] = {"127.0.0.0/8", "::1", nullptr};
    auto proxy = platform::GHandle<WebKitNetworkProxySettings, webkit_network_proxy_settings_free>(
        webkit_network_proxy_settings_new(nullptr, everyHttp ? nullptr : direct));
    const std::string server = "http://127.0.0.1:" + std::to_string(port);
    webkit_network_proxy_settings_add_proxy_for_scheme(proxy.get(), "http", server.c_str());
    auto* session = webkit_web_view_get_network_session(web);
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                              proxy.get());

    // The network process drops every request in flight when its proxy changes, and it hears of
    // the change apart from the page's own requests: a page loaded at once could still go out the
    // old way, or be dropped on its way ("Operation was cancelled"). It answers a question only
    // after what it was told before, so `then` waits for the answer to one; but never for long,
    // since a page that never loads would be worse than one that must be loaded again.
    auto once = std::make_shared<std::function<void()>>(std::move(then));
    const auto runOnce = [once] {
        if (!*once)
            return;
        const auto run = std::exchange(*once, nullptr);
        run();
    };
    platform::postToMainAfter(kRoutingLimit, runOnce);
    using Answer = std::function<void()>;
    webkit_cookie_manager_get_all_cookies(
        webkit_network_session_get_cookie_manager(session), nullptr,
        +[](GObject* manager, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Answer> answered(static_cast<Answer*>(data));
            GError* raw = nullptr;
            GList* cookies = webkit_cookie_manager_get_all_cookies_finish(
                WEBKIT_COOKIE_MANAGER(manager), result, &raw);
            g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            const platform::GErrorPtr error(raw);
            platform::callGuarded("proxy", [&] { (*answered)(); });
        },
        new Answer(runOnce));
}

void loadGame(WebKitWebView* web) {
    // The game takes the blank page's place in the history instead of adding a page after it,
    // so that Back has nowhere to go. A blank page still loading would cancel that navigation
    // when it commits: the game then loads the plain way, which cancels the blank page instead.
    // So it does when the script does not run.
    auto address = std::make_unique<std::string>(gameOrigin() + "/index.html");
    if (webkit_web_view_is_loading(web))
        return webkit_web_view_load_uri(web, address->c_str());
    const std::string script = "location.replace('" + *address + "')";
    webkit_web_view_evaluate_javascript(
        web, script.c_str(), -1, kLauncherWorld, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::string> address(static_cast<std::string*>(data));
            GError* raw = nullptr;
            auto value = platform::GObjectPtr<JSCValue>::take(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
            if (raw) {
                const platform::GErrorPtr error(raw);
                webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address->c_str());
            }
        },
        address.release());
}

} // namespace vantorix::app
