/*
 * Holds the web view to the game by answering WebKit's signals: small C callbacks pass them to
 * PagePolicy methods, and the methods that judge an address ask route(). connect() hooks the
 * signals up while the origin is still empty and the launcher's own pages load freely; setGame()
 * fills the origin, and from then on the checks bite. A navigation can meet three of them:
 * decide() before it is shown, failed() when it brings no page, committed() once it is on show. A
 * refusal in decide() comes back to failed() as an error, which has to stay silent there. Save
 * dialogs and browser launches are answered later, from the main loop.
 */
#include "app/page_policy.hpp"

#include "app/navigation.hpp"
#include "app/page_exit.hpp"
#include "platform/callback_guard.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/log.hpp"
#include "text/escaped.hpp"

#include <gtk/gtk.h>

#include <string_view>
#include <vector>

namespace vantorix::app {

namespace {

// Gives null while the view is not inside a window: it then has no root, and the type check is
// false for null.
GtkWindow* windowOf(WebKitWebView* web) {
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(web));
    return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// Replaces whatever the page shows with the game, without a history entry for what it replaced.
void bringBack(WebKitWebView* web, const std::string& origin) {
    // The origin is pasted between single quotes as it is, so it must hold no quote and no
    // trailing slash. No callback is passed, so the outcome of the script is not seen here.
    const std::string script = "location.replace('" + origin + "/index.html')";
    webkit_web_view_evaluate_javascript(web, script.c_str(), -1, kLauncherWorld, nullptr, nullptr,
                                        nullptr, nullptr);
}

// The player's answer to askWhereToSave: the download goes there, or nowhere.
void savedWhere(GtkDialog* chooser, int response, gpointer download) {
    platform::callGuarded("save-response", [&] {
        // Any response but Accept, such as Cancel or closing the dialog, leaves the file empty.
        // The getter hands over a reference, which the pointer takes and later drops.
        auto file = platform::GObjectPtr<GFile>::take(
            response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser))
                                            : nullptr);
        // A chosen place without a local path, as some remote folders are, gives null here and
        // ends in the cancel branch too.
        const platform::GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
        if (path) {
            // WebKit fails a download whose destination already exists unless this is set. The GTK
            // dialog has already asked the player about replacing the file.
            webkit_download_set_allow_overwrite(WEBKIT_DOWNLOAD(download), TRUE);
            webkit_download_set_destination(WEBKIT_DOWNLOAD(download), path.get());
        } else {
            webkit_download_cancel(WEBKIT_DOWNLOAD(download));
        }
    });
    // Stands outside the guarded call, so the dialog goes away however that call ended. Destroying
    // it also drops the signal handler, and with it the reference to the download.
    gtk_window_destroy(GTK_WINDOW(chooser));
}

// The desktop's file dialog, in the Downloads folder with the page's name for the file. The
// download waits for the answer, holding a reference until then.
void askWhereToSave(WebKitDownload* download, const char* suggested, WebKitWebView* web) {
    // Nothing blocks here: the function returns once the dialog is presented, and savedWhere
    // finishes the job when the player answers.
    GtkWidget* chooser =
        gtk_file_chooser_dialog_new("Save", windowOf(web), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    // GLib returns null where the desktop has no Downloads folder configured; the dialog then
    // starts in the home directory.
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    auto start =
        platform::GObjectPtr<GFile>::take(g_file_new_for_path(folder ? folder : g_get_home_dir()));
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.get(), nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser),
                                      suggested ? suggested : "download");
    // The reference taken here is paired with the unref in the closure's destroy callback, which
    // runs when the handler goes away with the dialog. Without it the download could be freed
    // while the dialog is still open.
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(savedWhere), g_object_ref(download),
        +[](gpointer download, GClosure*) { g_object_unref(download); }, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(chooser));
}

} // namespace

// This is a list of what to drop: an action not named here is kept, so editing items and
// separators pass. Separators that end up stray are tidied in PagePolicy::menu.
bool keepsMenuItem(WebKitContextMenuAction action, bool developerTools) {
    switch (action) {
    // Each of these leaves the game's page, opens a window or downloads behind the player's back.
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        return false;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        return developerTools;
    default:
        return true;
    }
}

// The constructor is private, so std::make_shared cannot reach it and the object is built with
// new. The signals are connected in a second step and carry a plain pointer to the object, which
// does not keep it alive.
std::shared_ptr<PagePolicy> PagePolicy::create(WebKitWebView* web,
                                               std::function<bool()> blankAllowed) {
    auto policy = std::shared_ptr<PagePolicy>(new PagePolicy(web, std::move(blankAllowed)));
    policy->connect();
    return policy;
}

PagePolicy::PagePolicy(WebKitWebView* web, std::function<bool()> blankAllowed)
    : web_(web), blankAllowed_(std::move(blankAllowed)) {}

// An empty origin_ means the game has not begun, and most handlers then stand aside. Call this
// before starting the game's load, or that load is not judged. New windows are refused either way.
void PagePolicy::setGame() {
    origin_ = gameOrigin();
}

void PagePolicy::connect() {
    decidePolicy_ = platform::connectSignal(
        web_, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer self) -> gboolean {
            // This starting value is what WebKit gets if the guarded call ends before assigning:
            // FALSE leaves the decision to WebKit's default handling.
            gboolean handled = FALSE;
            platform::callGuarded("decide-policy", [&] {
                handled = static_cast<PagePolicy*>(self)->decide(decision, type);
            });
            return handled;
        }),
        this);
    // window.open() asks for a web view of its own, without a policy decision first.
    create_ = platform::connectSignal(
        web_, "create",
        G_CALLBACK(
            +[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                platform::callGuarded("create", [&] {
                    const char* uri =
                        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                    if (uri && isWebAddress(uri))
                        static_cast<PagePolicy*>(self)->openInBrowser(uri);
                });
                // Returning null tells WebKit that no new view exists, so window.open() yields no
                // window, whether or not the address went to the browser.
                return nullptr;
            }),
        this);
    // WebKit asks when the page reads what another program put on the clipboard, and denies
    // whatever no handler allows.
    permission_ = platform::connectSignal(
        web_, "permission-request",
        G_CALLBACK(
            +[](WebKitWebView*, WebKitPermissionRequest* request, gpointer self) -> gboolean {
                gboolean handled = FALSE;
                platform::callGuarded("permission-request", [&] {
                    handled = static_cast<PagePolicy*>(self)->permission(request);
                });
                return handled;
            }),
        this);
    loadFailed_ =
        platform::connectSignal(web_, "load-failed",
                                G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* uri,
                                               GError* error, gpointer self) -> gboolean {
                                    // Starts at TRUE, unlike the other handlers: if the guarded
                                    // call ends early, WebKit's own error page still stays away.
                                    gboolean handled = TRUE;
                                    platform::callGuarded("load-failed", [&] {
                                        handled =
                                            static_cast<PagePolicy*>(self)->failed(uri, error);
                                    });
                                    return handled;
                                }),
                                this);
    loadChanged_ = platform::connectSignal(
        web_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            // Only the commit matters: from that moment the view's address is that of the new
            // page, which is what committed() reads.
            if (event == WEBKIT_LOAD_COMMITTED)
                platform::callGuarded("load-changed",
                                      [self] { static_cast<PagePolicy*>(self)->committed(); });
        }),
        this);
    contextMenu_ =
        platform::connectSignal(web_, "context-menu",
                                G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu,
                                               WebKitHitTestResult*, gpointer self) -> gboolean {
                                    gboolean handled = FALSE;
                                    platform::callGuarded("context-menu", [&] {
                                        handled = static_cast<PagePolicy*>(self)->menu(menu);
                                    });
                                    return handled;
                                }),
                                this);
    // This signal belongs to the network session, not to the view, so it reports the downloads of
    // any view sharing that session.
    downloadStarted_ = platform::connectSignal(
        webkit_web_view_get_network_session(web_), "download-started",
        G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer self) {
            platform::callGuarded("download-started",
                                  [&] { static_cast<PagePolicy*>(self)->download(download); });
        }),
        this);
}

// Returns true when the decision has been made here, and false to leave it to WebKit's default.
// The new-window case comes first because it holds even before the game has begun.
bool PagePolicy::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // window.open() and target=_blank: no window of the launcher's own, ever.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (isWebAddress(uri))
            openInBrowser(uri);
        webkit_policy_decision_ignore(decision);
        return true;
    }
    // Before the game, the view shows only the launcher's own pages.
    if (origin_.empty())
        return false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Frames cannot be told apart here, so only Back and Forward, which move the top page,
        // are judged now; any other navigation is judged by its response, or by its failure.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (webkit_navigation_action_get_navigation_type(action) !=
            WEBKIT_NAVIGATION_TYPE_BACK_FORWARD)
            return false;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Back or Forward onto a page that may not be shown is simply ignored; unlike a refused
        // response, it is not handed to the browser.
        if (route(uri ? uri : "", origin_, blankAllowed()) == Route::stay)
            return false;
        webkit_policy_decision_ignore(decision);
        return true;
    }
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Images, scripts and the contents of frames pass: only the document of the top page can take
    // the window away from the game.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
        return false;
    const std::string uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const Route where = route(uri, origin_, blankAllowed());
    if (where == Route::stay)
        return false;
    // The browser gets the address and the view still drops the load, so the game stays on show.
    // An address that route() refuses outright is dropped without being opened anywhere.
    if (where == Route::browser)
        openInBrowser(uri);
    webkit_policy_decision_ignore(decision);
    return true;
}

bool PagePolicy::permission(WebKitPermissionRequest* request) {
    if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        return false;
    const char* uri = webkit_web_view_get_uri(web_);
    // Passes false where the other checks pass blankAllowed(), so the blank page gets no clipboard
    // access, even on the way out.
    if (origin_.empty() || route(uri ? uri : "", origin_, false) != Route::stay)
        return false;
    webkit_permission_request_allow(request);
    return true;
}

bool PagePolicy::failed(const char* uri, GError* error) {
    const std::string failing = uri ? uri : "";
    // The ends of navigations refused above, and of loads that were stopped: nothing to say.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR)
        return true;
    if (origin_.empty())
        return true;
    switch (route(failing, origin_, blankAllowed())) {
    case Route::stay:
        // A blank page is loaded only on the way out, so its failure must not bring up an error
        // page with a Retry.
        if (origin_.empty() || failing == "about:blank")
            return true;
        platform::log("[page] the game did not load: " + text::escaped(error->message));
        // The error page is loaded under the failing address, so the view still reports a game
        // address and committed() does not replace it.
        webkit_web_view_load_alternate_html(web_, loadErrorPage(failing, error->message).c_str(),
                                            failing.c_str(), nullptr);
        return true;
    case Route::browser:
        // Failed before any answer (no network): the browser may still have better luck.
        openInBrowser(failing);
        return true;
    case Route::refuse:
        return true;
    }
    return true;
}

// The last net, for pages that reached the view without being stopped in decide(). It settles by
// itself: once the game's own page commits, the route is stay and nothing more is done.
void PagePolicy::committed() {
    if (origin_.empty())
        return;
    const char* uri = webkit_web_view_get_uri(web_);
    // On the way out blankAllowed() is true; otherwise the launcher's own move to the blank page
    // would be undone here by loading the game again.
    if (route(uri ? uri : "", origin_, blankAllowed()) != Route::stay)
        bringBack(web_, origin_);
}

// Items are gathered first and removed afterwards, because removing one while walking the list
// would pull the node from under the loop. Returning true keeps the menu from showing.
bool PagePolicy::menu(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> gone;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
        if (!keepsMenuItem(webkit_context_menu_item_get_stock_action(entry),
                           VANTORIX_DEVELOPER_TOOLS))
            gone.push_back(entry);
    }
    for (auto* entry : gone)
        webkit_context_menu_remove(menu, entry);
    // Separators left at either end, or two in a row, go too.
    bool previousSeparator = true;
    gone.clear();
    // Starting as if a separator came before catches a leading one. Take Open Link, separator,
    // Copy, separator, Reload, separator, Inspect, without developer tools: the first pass leaves
    // separator, Copy, separator, separator. This pass drops the first and the last of these,
    // leaving Copy, separator.
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
        const bool separator = webkit_context_menu_item_is_separator(entry);
        if (separator && previousSeparator)
            gone.push_back(entry);
        previousSeparator = separator;
    }
    for (auto* entry : gone)
        webkit_context_menu_remove(menu, entry);
    // No two separators are adjacent any more, so at most one can trail, and one removal is
    // enough. The count is unsigned, so n - 1 needs the check for an empty menu.
    if (const guint n = webkit_context_menu_get_n_items(menu); n > 0) {
        auto* last = webkit_context_menu_get_item_at_position(menu, n - 1);
        if (webkit_context_menu_item_is_separator(last))
            webkit_context_menu_remove(menu, last);
    }
    // Nothing left: no menu at all.
    return webkit_context_menu_get_n_items(menu) == 0;
}

void PagePolicy::download(WebKitDownload* download) {
    // A save export (<a download>, a blob or data address): the player chooses where it goes.
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK(+[](WebKitDownload* download, const char* suggested, gpointer web) -> gboolean {
            platform::callGuarded("decide-destination", [&] {
                askWhereToSave(download, suggested, WEBKIT_WEB_VIEW(web));
            });
            // TRUE tells WebKit that the destination will be set later, so the download waits for
            // the dialog's answer. The handler is given the web view rather than this object, so
            // it does not depend on the policy still being there.
            return TRUE;
        }),
        web_);
}

void PagePolicy::openInBrowser(const std::string& uri) const {
    // Logged when the browser is asked, not when it has opened; a failure adds a second line from
    // the callback below.
    platform::log("[page] opened in the browser: " + text::escaped(uri));
    // The launch is asynchronous, and the callback is given no pointer to this object, so it can
    // arrive after the policy has gone.
    gtk_show_uri_full(
        windowOf(web_), uri.c_str(), GDK_CURRENT_TIME, nullptr,
        +[](GObject* window, GAsyncResult* result, gpointer) {
            GError* raw = nullptr;
            if (!gtk_show_uri_full_finish(GTK_WINDOW(window), result, &raw)) {
                const platform::GErrorPtr error(raw);
                platform::log("[page] no browser took the address: " +
                              text::escaped(error->message));
            }
        },
        nullptr);
}

} // namespace vantorix::app
