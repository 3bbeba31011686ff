// Every way out of the launcher goes through the page, as closing a browser tab does, so that a
// game's save-on-exit runs: the close button, Ctrl+W, Ctrl+Q and the menu's Quit, the page's own
// window.close(), and SIGTERM when the desktop session ends.
//
// First beforeunload runs (webkit_web_view_try_close). A page that asks to stay gets WebKit's
// standard confirmation, and the player's answer stands; only the session's end leaves without
// asking, as a browser does. Once the page agreed, or closed itself, the window goes: the page,
// still live, runs visibilitychange (hidden), and the IndexedDB work it starts there (or had
// under way) is waited for, as a page that is being frozen or ended could never finish it. Then
// it is left for a blank page: that runs pagehide, or unload where the page is not kept for going
// back, and beforeunload is not asked again. When the blank page has loaded, every handler has
// run and its storage writes are on their way: `left` is called, and the launcher ends, which
// lets the web view's storage reach the disk. Each wait is bounded, so a hung page never keeps the
// launcher alive: two seconds for the page to answer (unless it is asking the player), two for
// its storage work, two for it to be left.
#pragma once

#include "platform/signal_connection.hpp"

#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <memory>

namespace vantorix::app {

// The isolated script world of the launcher's own user scripts.
inline constexpr const char* kLauncherWorld = "vantorix";

// The user scripts of the way out: one that keeps beforeunload from being asked twice (once the
// page agreed to close, leaving it for the blank page must not ask again; in kLauncherWorld),
// and one that turns the page's window.close() into a request to end the launcher.
void addExitScripts(WebKitUserContentManager* content);

class PageExit : public std::enable_shared_from_this<PageExit> {
  public:
    enum class Why {
        player,  // the player asked: a page that asks to stay asks the player
        session, // the session ends: nobody is there to answer
    };
    static constexpr std::chrono::milliseconds answerLimit{2000};
    static constexpr std::chrono::milliseconds writeLimit{2000};
    static constexpr std::chrono::milliseconds leaveLimit{2000};

    // `web` must outlive this object. `left` is called once, on the main thread.
    static std::shared_ptr<PageExit> create(WebKitWebView* web, std::function<void()> left);

    // Starts the way out; a request while one is under way is folded into it.
    void request(Why why);
    // True once the page has agreed to close (or closed itself) and is being left.
    bool leaving() const { return leaving_; }

  private:
    PageExit(WebKitWebView* web, std::function<void()> left);
    void connect();
    void closed();
    // Asks the page for its IndexedDB work under way until there is none or `until` has come,
    // then leaves.
    void awaitWrites(std::chrono::steady_clock::time_point until);
    void leave();
    bool dialog(WebKitScriptDialog* dialog);
    void loaded(WebKitLoadEvent event);
    void finish();

    WebKitWebView* web_;
    std::function<void()> left_;
    Why why_ = Why::player;
    // Counts the requests, so that the bound of an old one does not end a newer one's wait.
    unsigned asked_ = 0;
    bool asking_ = false; // the page's confirmation is showing
    bool leaving_ = false;
    bool leftForBlank_ = false;
    bool done_ = false;
    platform::SignalConnection close_;
    platform::SignalConnection scriptDialog_;
    platform::SignalConnection closeRequest_;
    platform::SignalConnection loadChanged_;
};

} // namespace vantorix::app
