#include "app/first_paint.hpp"

#include "platform/callback_guard.hpp"
#include "platform/glib_ptr.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vantorix::app {
namespace {

constexpr const char* kWorld = "vantorix";
constexpr const char* kChannel = "vantorixPainted";

// The blank page that starts the web process is not the game: only pages from a server report.
// The load event comes after the page's styles, scripts and images; the first animation frame
// after it renders the page, and the second one runs only once that frame has gone out.
constexpr const char* kScript = R"js((() => {
  if (location.protocol !== 'http:' && location.protocol !== 'https:')
    return;
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
      window.webkit.messageHandlers.vantorixPainted.postMessage(location.href)));
  if (document.readyState === 'complete')
    report();
  else
    addEventListener('load', report, { once: true });
})();)js";

} // namespace

void addFirstPaintReport(WebKitUserContentManager* content) {
    if (!webkit_user_content_manager_register_script_message_handler(content, kChannel, kWorld))
        g_error("cannot register the first-paint report");
    auto script = platform::GHandle<WebKitUserScript, webkit_user_script_unref>(
        webkit_user_script_new_for_world(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld, nullptr,
                                         nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

FirstPaint::FirstPaint(WebKitWebView* web, std::string origin, std::chrono::milliseconds limit,
                       std::function<void()> then)
    : origin_(std::move(origin) + "/"), then_(std::move(then)) {
    const std::string signal = std::string("script-message-received::") + kChannel;
    message_ = platform::connectSignal(webkit_web_view_get_user_content_manager(web),
                                       signal.c_str(), G_CALLBACK(onMessage), this);
    terminated_ =
        platform::connectSignal(web, "web-process-terminated", G_CALLBACK(onTerminated), this);
    limit_ = g_timeout_add(static_cast<guint>(limit.count()), onLimit, this);
}

FirstPaint::~FirstPaint() {
    if (limit_ != 0)
        g_source_remove(limit_);
}

void FirstPaint::done() {
    message_.disconnect();
    terminated_.disconnect();
    if (limit_ != 0)
        g_source_remove(std::exchange(limit_, 0));
    // Last: the callback may destroy this waiter.
    if (auto then = std::exchange(then_, {}))
        then();
}

void FirstPaint::onMessage(WebKitUserContentManager*, JSCValue* address, gpointer self) {
    platform::callGuarded("first paint", [&] {
        auto* waiter = static_cast<FirstPaint*>(self);
        // A page of the launcher's own that painted before the game replaced it says nothing.
        const platform::GCharPtr href(jsc_value_to_string(address));
        if (href && std::string_view(href.get()).starts_with(waiter->origin_))
            waiter->done();
    });
}

void FirstPaint::onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    platform::callGuarded("web process ended", [self] { static_cast<FirstPaint*>(self)->done(); });
}

gboolean FirstPaint::onLimit(gpointer self) {
    auto* waiter = static_cast<FirstPaint*>(self);
    // The source ends with this call; done() must not remove it again.
    waiter->limit_ = 0;
    platform::callGuarded("first paint limit", [waiter] { waiter->done(); });
    return G_SOURCE_REMOVE;
}

} // namespace vantorix::app
