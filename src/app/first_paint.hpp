// Tells when the game page has put its first frame on the screen, so that the update screen can
// stay over the web view until then instead of uncovering an empty window.
//
// WebKit has no signal for a page's first paint (load-changed's "finished" is not one), so a
// script of the launcher's own reports it: after the page's load event, once two animation
// frames have passed, the first frame has been rendered and handed to the window. The script
// runs in a script world of its own, where the game's scripts can neither see nor disturb it.
#pragma once

#include "platform/signal_connection.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <webkit/webkit.h>

namespace vantorix::app {

// Adds the reporting script to a web view's content; once, before the view loads anything.
void addFirstPaintReport(WebKitUserContentManager* content);

// Waits for the next page of `origin` loaded into `web` to report its first paint, then calls
// `then` once,
// on the main thread. A web process that ends, or `limit` passing first, calls it too: nothing
// may keep the player waiting for a page that never paints. Destroying the waiter cancels it.
class FirstPaint {
  public:
    FirstPaint(WebKitWebView* web, std::string origin, std::chrono::milliseconds limit,
               std::function<void()> then);
    ~FirstPaint();
    FirstPaint(const FirstPaint&) = delete;
    FirstPaint& operator=(const FirstPaint&) = delete;

  private:
    void done();

    static void onMessage(WebKitUserContentManager*, JSCValue*, gpointer self);
    static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean onLimit(gpointer self);

    std::string origin_; // with a slash after it
    std::function<void()> then_;
    guint limit_ = 0;
    platform::SignalConnection message_;
    platform::SignalConnection terminated_;
};

} // namespace vantorix::app
