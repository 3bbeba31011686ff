// The web view's side of "the window only ever shows the game": top-level navigations away from
// the game's origin, new windows and target=_blank links go to the player's browser (http and
// https) or nowhere; a page that still ends up elsewhere is replaced by the game; a failed load
// of the game itself shows a readable page with a Retry; the right-click menu keeps editing and
// (in a build with developer tools) the inspector, but nothing that navigates or opens windows;
// a download asks where to save it; the game's page may read the clipboard. See navigation.hpp for
// the rules themselves.
#pragma once

#include "platform/signal_connection.hpp"

#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>

namespace vantorix::app {

// Whether the right-click menu keeps an item with this action.
bool keepsMenuItem(WebKitContextMenuAction action, bool developerTools);

class PagePolicy : public std::enable_shared_from_this<PagePolicy> {
  public:
    // `web` must outlive this object. `blankAllowed` says whether the launcher is taking the
    // page to its blank page itself (on the way out).
    static std::shared_ptr<PagePolicy> create(WebKitWebView* web,
                                              std::function<bool()> blankAllowed);

    // The game is about to load: from now on only its origin is shown.
    void setGame();

  private:
    PagePolicy(WebKitWebView* web, std::function<bool()> blankAllowed);
    void connect();
    bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool failed(const char* uri, GError* error);
    bool permission(WebKitPermissionRequest* request);
    void committed();
    bool menu(WebKitContextMenu* menu);
    void download(WebKitDownload* download);
    void openInBrowser(const std::string& uri) const;
    bool blankAllowed() const { return origin_.empty() || blankAllowed_(); }

    WebKitWebView* web_;
    std::function<bool()> blankAllowed_;
    std::string origin_;
    platform::SignalConnection decidePolicy_;
    platform::SignalConnection create_;
    platform::SignalConnection permission_;
    platform::SignalConnection loadFailed_;
    platform::SignalConnection loadChanged_;
    platform::SignalConnection contextMenu_;
    platform::SignalConnection downloadStarted_;
};

} // namespace vantorix::app
