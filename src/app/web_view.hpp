// The web view that shows the game page.
#pragma once

#include "platform/glib_ptr.hpp"

#include <webkit/webkit.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vantorix::app {

// A transparent web view whose storage (localStorage, IndexedDB, the Storage API and the
// origin-private file system, cookies) persists in `storage`, a folder of its own outside the
// game folders, so saves survive updates and relaunches. Media wait for a user action; autoplay
// is denied outright, because the gesture setting alone lets audible autoplay through. The
// inspector is available. navigator.language follows the user's locale, "en-US" under C. Pages
// report their first paint (FirstPaint). The view starts on a blank page, which brings its web
// process up at once.
platform::GObjectPtr<WebKitWebView> createWebView(const std::filesystem::path& storage);

// What the web engine's processes take from the environment; first thing in main, before any
// thread starts. A build that sends the cross-origin isolation headers also exposes
// SharedArrayBuffer, which this WebKit leaves undefined even on an isolated page, so that
// threaded WebAssembly can hand its memory to workers.
void prepareWebEngine();

// Makes the game server on PORT the proxy for the page's plain-http requests, but for those to a
// loopback address unless `everyHttp`. `then` runs once the web engine goes that way; a page
// loaded before would not, and one loading meanwhile is stopped.
void routeThroughServer(WebKitWebView* web, std::uint16_t port, bool everyHttp,
                        std::function<void()> then);

// Loads http://game.localhost/index.html, through the game server once routeThroughServer has
// made it the proxy.
void loadGame(WebKitWebView* web);

} // namespace vantorix::app
