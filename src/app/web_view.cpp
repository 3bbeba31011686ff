#include "app/web_view.hpp"

#include <string>

namespace vantorix::app {

platform::GObjectPtr<WebKitWebView> createWebView(const std::filesystem::path& storage) {
    const auto data = storage / "data";
    const auto cache = storage / "cache";
    auto session = platform::GObjectPtr<WebKitNetworkSession>::take(
        webkit_network_session_new(data.c_str(), cache.c_str()));
    auto policies = platform::GObjectPtr<WebKitWebsitePolicies>::take(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_DENY, nullptr));

    auto settings = platform::GObjectPtr<WebKitSettings>::take(webkit_settings_new());
    webkit_settings_set_media_playback_requires_user_gesture(settings.get(), TRUE);
    webkit_settings_set_enable_fullscreen(settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
    webkit_settings_set_user_agent_with_application_details(settings.get(), "VantorixApp",
                                                            VANTORIX_VERSION);

    auto web = platform::GObjectPtr<WebKitWebView>::sink(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session.get(), "website-policies",
                     policies.get(), "settings", settings.get(), nullptr)));

    // The window's dark background shows through until the page paints.
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(web.get(), &transparent);
    return web;
}

void loadGame(WebKitWebView* web, std::uint16_t port) {
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
    webkit_web_view_load_uri(web, address.c_str());
}

} // namespace vantorix::app
