#include "app/page_exit.hpp"

#include "platform/callback_guard.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/identity.hpp"
#include "platform/main_thread.hpp"

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace vantorix::app {

namespace {

// Registered before any script of the page, and in the capture phase, so it runs before every
// beforeunload and visibilitychange handler of the page and can stop them all. The page hears
// "hidden" once as the window goes; leaving it for the blank page would say it again.
constexpr const char* kLeavingGuard = R"js(
addEventListener('beforeunload', (event) => {
    if (globalThis.leaving)
        event.stopImmediatePropagation();
}, true);
let toldHidden = false;
addEventListener('visibilitychange', (event) => {
    if (document.visibilityState !== 'hidden') {
        toldHidden = false;
        return;
    }
    if (toldHidden)
        event.stopImmediatePropagation();
    toldHidden = true;
}, true);
)js";

// The page's own window.close() asks the launcher to end, which then goes the way every exit
// goes. Left to WebKit, it would close a page that has history behind it not at all, and one that
// has none without running its pagehide handlers.
constexpr const char* kCloseChannel = "vantorixClose";
constexpr const char* kCloseRequest = R"js(
window.close = function close() {
    window.webkit.messageHandlers.vantorixClose.postMessage(null);
};
)js";

// Counts the page's IndexedDB work still under way: databases being opened and transactions not
// yet complete, so that the way out can wait for the saves a page starts as it is hidden. The
// counter's listeners are the first on each request and transaction; work that a page starts from
// its own listeners is counted before the next task could read the counter.
constexpr const char* kPendingWrites = "Symbol.for('vantorix.pendingWrites')";
constexpr const char* kWriteCounter = R"js(
(() => {
    if (typeof IDBDatabase === 'undefined' || typeof IDBFactory === 'undefined')
        return;
    let pending = 0;
    const track = (target, events) => {
        pending += 1;
        let open = true;
        const settled = () => {
            if (open) {
                open = false;
                pending -= 1;
            }
        };
        for (const event of events)
            target.addEventListener(event, settled);
    };
    const transaction = IDBDatabase.prototype.transaction;
    IDBDatabase.prototype.transaction = function transaction_(...args) {
        const started = transaction.apply(this, args);
        track(started, ['complete', 'error', 'abort']);
        return started;
    };
    const open = IDBFactory.prototype.open;
    IDBFactory.prototype.open = function open_(...args) {
        const request = open.apply(this, args);
        track(request, ['success', 'error', 'blocked']);
        return request;
    };
    Object.defineProperty(globalThis, Symbol.for('vantorix.pendingWrites'), { get: () => pending });
})();
)js";

// How often the way out asks whether the page's storage work is done.
constexpr auto kWritePoll = std::chrono::milliseconds(25);

} // namespace

void addExitScripts(WebKitUserContentManager* content) {
    auto guard = platform::GHandle<WebKitUserScript, webkit_user_script_unref>(
        webkit_user_script_new_for_world(kLeavingGuard, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                         kLauncherWorld, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, guard.get());
    if (!webkit_user_content_manager_register_script_message_handler(content, kCloseChannel,
                                                                     nullptr))
        g_error("cannot register the page's close request");
    auto close = platform::GHandle<WebKitUserScript, webkit_user_script_unref>(
        webkit_user_script_new(kCloseRequest, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, close.get());
    auto counter = platform::GHandle<WebKitUserScript, webkit_user_script_unref>(
        webkit_user_script_new(kWriteCounter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, counter.get());
}

std::shared_ptr<PageExit> PageExit::create(WebKitWebView* web, std::function<void()> left) {
    auto exit = std::shared_ptr<PageExit>(new PageExit(web, std::move(left)));
    exit->connect();
    return exit;
}

PageExit::PageExit(WebKitWebView* web, std::function<void()> left)
    : web_(web), left_(std::move(left)) {}

void PageExit::connect() {
    close_ = platform::connectSignal(
        web_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
            platform::callGuarded("close", [self] { static_cast<PageExit*>(self)->closed(); });
        }),
        this);
    scriptDialog_ = platform::connectSignal(
        web_, "script-dialog",
        G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
            gboolean handled = FALSE;
            platform::callGuarded("script-dialog",
                                  [&] { handled = static_cast<PageExit*>(self)->dialog(dialog); });
            return handled;
        }),
        this);
    closeRequest_ = platform::connectSignal(
        webkit_web_view_get_user_content_manager(web_),
        (std::string("script-message-received::") + kCloseChannel).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
            platform::callGuarded("window.close",
                                  [self] { static_cast<PageExit*>(self)->request(Why::player); });
        }),
        this);
    loadChanged_ = platform::connectSignal(
        web_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            platform::callGuarded("load-changed",
                                  [&] { static_cast<PageExit*>(self)->loaded(event); });
        }),
        this);
}

void PageExit::request(Why why) {
    if (why == Why::session)
        why_ = Why::session;
    if (leaving_ || done_)
        return;
    // The player is answering the page's question already; Quit again does not ask twice.
    if (asking_)
        return;
    const unsigned asked = ++asked_;
    webkit_web_view_try_close(web_);
    // A page that neither agrees nor asks within the bound is not waited for.
    platform::postToMainAfter(answerLimit, [weak = weak_from_this(), asked] {
        if (const auto self = weak.lock();
            self && self->asked_ == asked && !self->asking_ && !self->leaving_)
            self->closed();
    });
}

bool PageExit::dialog(WebKitScriptDialog* dialog) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        return false;
    if (why_ == Why::session) {
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return true;
    }
    // The standard question, asked by the launcher so that it hears the answer: leaving goes on
    // through "close", staying ends this request, and the next one asks again. The player takes
    // the time they need: the bound on the page's answer no longer applies.
    asking_ = true;
    ++asked_;
    auto* root = gtk_widget_get_root(GTK_WIDGET(web_));
    GtkWidget* question = gtk_message_dialog_new(
        GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Are you sure you want to leave this page?");
    gtk_dialog_add_buttons(GTK_DIALOG(question), "Stay on Page", GTK_RESPONSE_CANCEL, "Leave Page",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(question), identity::title().c_str());
    struct Asked {
        std::weak_ptr<PageExit> exit;
        WebKitScriptDialog* dialog;
    };
    auto* asked = new Asked{weak_from_this(), webkit_script_dialog_ref(dialog)};
    g_signal_connect_data(
        question, "response", G_CALLBACK(+[](GtkDialog* question, int response, gpointer data) {
            auto* asked = static_cast<Asked*>(data);
            platform::callGuarded("leave-question", [&] {
                webkit_script_dialog_confirm_set_confirmed(asked->dialog,
                                                           response == GTK_RESPONSE_ACCEPT);
                webkit_script_dialog_close(asked->dialog);
                if (const auto self = asked->exit.lock())
                    self->asking_ = false;
            });
            gtk_window_destroy(GTK_WINDOW(question));
        }),
        asked,
        +[](gpointer data, GClosure*) {
            auto* asked = static_cast<Asked*>(data);
            webkit_script_dialog_unref(asked->dialog);
            delete asked;
        },
        GConnectFlags{});
    gtk_window_present(GTK_WINDOW(question));
    return true;
}

void PageExit::closed() {
    asking_ = false;
    if (leaving_ || done_)
        return;
    leaving_ = true;
    // The guard keeps the page from asking about leaving again.
    webkit_web_view_evaluate_javascript(web_, "globalThis.leaving = true", -1, kLauncherWorld,
                                        nullptr, nullptr, nullptr, nullptr);
    // The window goes first, and the page, still live, hears visibilitychange (hidden): a save
    // it starts there can finish before the page is left, which freezes or ends it.
    if (auto* root = gtk_widget_get_root(GTK_WIDGET(web_)); GTK_IS_WINDOW(root))
        gtk_widget_set_visible(GTK_WIDGET(root), FALSE);
    awaitWrites(std::chrono::steady_clock::now() + writeLimit);
    // A web process that never answers is not waited for either.
    platform::postToMainAfter(writeLimit + kWritePoll, [weak = weak_from_this()] {
        if (const auto self = weak.lock(); self && !self->done_)
            self->leave();
    });
}

void PageExit::awaitWrites(std::chrono::steady_clock::time_point until) {
    // Asked in the page's own world, where the counter lives. The page hears that it is hidden
    // a moment after the window goes: until then the answer is -1, and the wait goes on.
    struct Asked {
        std::weak_ptr<PageExit> exit;
        std::chrono::steady_clock::time_point until;
    };
    webkit_web_view_evaluate_javascript(
        web_,
        (std::string("document.visibilityState === 'hidden' ? (globalThis[") + kPendingWrites +
         "] ?? 0) : -1")
            .c_str(),
        -1, nullptr, nullptr, nullptr,
        +[](GObject* web, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
            platform::callGuarded("pending-writes", [&] {
                GError* raw = nullptr;
                const auto value = platform::GObjectPtr<JSCValue>::take(
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web), result, &raw));
                const platform::GErrorPtr error(raw);
                // No answer (the page runs no script, say) counts as nothing to wait for.
                const int pending =
                    value && jsc_value_is_number(value.get()) ? jsc_value_to_int32(value.get()) : 0;
                const auto self = asked->exit.lock();
                if (!self || self->done_ || self->leftForBlank_)
                    return;
                if (pending != 0 && std::chrono::steady_clock::now() < asked->until)
                    return (void)platform::postToMainAfter(
                        kWritePoll, [weak = asked->exit, until = asked->until] {
                            if (const auto self = weak.lock(); self && !self->done_)
                                self->awaitWrites(until);
                        });
                self->leave();
            });
        },
        new Asked{weak_from_this(), until});
}

void PageExit::leave() {
    if (leftForBlank_)
        return;
    leftForBlank_ = true;
    // Leaving for a blank page runs the page's pagehide handlers.
    webkit_web_view_load_uri(web_, "about:blank");
    platform::postToMainAfter(leaveLimit, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->finish();
    });
}

void PageExit::loaded(WebKitLoadEvent event) {
    if (!leaving_ || event != WEBKIT_LOAD_FINISHED)
        return;
    const char* uri = webkit_web_view_get_uri(web_);
    if (uri && std::string_view(uri) == "about:blank")
        finish();
}

void PageExit::finish() {
    if (done_)
        return;
    done_ = true;
    left_();
}

} // namespace vantorix::app
