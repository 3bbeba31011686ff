#include "app/app_delegate.hpp"

#include "app/about.hpp"
#include "app/navigation.hpp"
#include "app/resources.hpp"
#include "app/save_move.hpp"
#include "app/server_port.hpp"
#include "app/web_view.hpp"
#include "app/window_frame.hpp"
#include "platform/callback_guard.hpp"
#include "platform/environment.hpp"
#include "platform/file_manager.hpp"
#include "platform/folders.hpp"
#include "platform/identity.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"
#include "updater/updater.hpp"

#include <glib-unix.h>

#include <csignal>
#include <string_view>

namespace vantorix::app {

namespace {

// The stage is named by a class of its own: a bare "overlay" selector would also paint the
// overlays inside the update screen (its skip button's face is one).
constexpr const char* kStyle = R"css(
window.vantorix, overlay.vantorix-stage { background-color: rgb(5, 5, 13); }
)css";

} // namespace

void AppDelegate::startup(GtkApplication* app) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    auto css = platform::GObjectPtr<GtkCssProvider>::take(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), kStyle, -1);
    GdkDisplay* display = gdk_display_get_default();
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), iconFolder().c_str());
    gtk_window_set_default_icon_name(identity::iconName);

    actions_.window = [weak = weak_from_this()]() -> GtkWindow* {
        const auto self = weak.lock();
        return self && self->window ? GTK_WINDOW(self->window.get()) : nullptr;
    };
    actions_.quit = [weak = weak_from_this(), app] {
        if (const auto self = weak.lock(); self && self->exit_)
            return self->exit_->request(PageExit::Why::player);
        g_application_quit(G_APPLICATION(app));
    };
    // The desktop session ends, or the launcher is asked to stop: the page saves as it would
    // on Quit, without a question nobody would answer.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, signal,
            +[](gpointer data) -> gboolean {
                platform::callGuarded("signal", [data] {
                    if (const auto self = static_cast<std::weak_ptr<AppDelegate>*>(data)->lock())
                        self->endSession();
                });
                return G_SOURCE_CONTINUE;
            },
            new std::weak_ptr<AppDelegate>(weak_from_this()),
            +[](gpointer data) { delete static_cast<std::weak_ptr<AppDelegate>*>(data); });
    // The installed version is read from the data folder, which is no work for the GTK thread.
    actions_.about = [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->jobs_.run([] { return installedGameVersion(); },
                            [weak](const JobOutcome<GameVersion>& game) {
                                if (const auto self = weak.lock(); self && game)
                                    showAbout(self->actions_.window(), *game);
                            });
    };
    actions_.verify = [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->verify();
    };
    actions_.backgroundUpdates = [weak = weak_from_this()](bool enabled) {
        if (const auto self = weak.lock())
            self->setBackgroundUpdates(enabled);
    };
    addAppActions(app, actions_);
    installMenuBar(app);
}

void AppDelegate::didFinishLaunching(GtkApplication* app) {
    const auto shipped = shippedGame();
    auto updater =
        std::make_shared<const updater::Updater>(updater::Updater::fromEnvironment(shipped));
    updater_ = updater;
    settings_ = platform::settingsFile(platform::processEnvironment())
                    .value_or(updater->dir().parent_path() / "settings.ini");
    background_ = backgroundUpdates(settings_);
    showBackgroundUpdates(app, background_.enabled);

    createWindow(app, updater->dir() / "web");

    // A second launcher of the same user plays what is live and leaves the folders alone.
    lock_.emplace(settings_.parent_path() / "launcher.lock");
    const bool owner = lock_->held();
    std::optional<std::string> unsettled;
    if (owner)
        unsettled = updater->prepare();

    server = std::make_shared<server::LocalServer>(
        std::vector<std::filesystem::path>{updater->live(), updater->shipped()},
        [](std::function<void()> call) { platform::postToMain(std::move(call)); },
        server::ServerOptions{.crossOriginIsolation = VANTORIX_CROSS_ORIGIN_ISOLATION,
                              .precompressed = VANTORIX_PRECOMPRESSED});
    const auto remembered = rememberedPort(settings_);
    server->start(portsToTry(remembered),
                  [weak = weak_from_this(), remembered](
                      std::uint16_t port, std::vector<server::LocalServer::Refusal> refused) {
                      const auto self = weak.lock();
                      if (!self)
                          return;
                      if (const auto line = portLine(port, refused, remembered)) {
                          platform::log(*line);
                          if (port != remembered)
                              self->jobs_.run(
                                  [settings = self->settings_, port] {
                                      rememberPort(settings, port);
                                      return true;
                                  },
                                  [](const JobOutcome<bool>&) {});
                      }
                      self->ready(port);
                  });

    if (!owner) {
        updateEnded();
        return;
    }
    update_ = std::make_shared<UpdateFlow>(stepsOf(std::move(updater), background_.pace),
                                           std::weak_ptr<UpdateListener>(weak_from_this()));
    update_->start(std::move(unsettled));
}

void AppDelegate::createWindow(GtkApplication* app, const std::filesystem::path& storage) {
    web_ = createWebView(storage);

    window = platform::GObjectPtr<GtkApplicationWindow>::ref(
        GTK_APPLICATION_WINDOW(gtk_application_window_new(app)));
    GtkWindow* win = GTK_WINDOW(window.get());
    gtk_window_set_title(win, identity::title().c_str());
    gtk_widget_add_css_class(GTK_WIDGET(win), "vantorix");
    // The menu bar sits in the window's own column, so its height is known before the window
    // is shown and the game gets the full 1280 x 720 below it.
    gtk_application_window_set_show_menubar(window.get(), FALSE);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The menus, and beside them the status of an update in the background.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* menus = gtk_popover_menu_bar_new_from_model(gtk_application_get_menubar(app));
    gtk_widget_set_hexpand(menus, TRUE);
    gtk_box_append(GTK_BOX(bar), menus);
    status_ = std::make_unique<ui::UpdateStatus>();
    gtk_box_append(GTK_BOX(bar), status_->widget());
    gtk_box_append(GTK_BOX(column), bar);

    overlay_ = gtk_overlay_new();
    gtk_widget_add_css_class(overlay_, "vantorix-stage");
    gtk_widget_set_size_request(overlay_, 640, 360);
    gtk_widget_set_vexpand(overlay_, TRUE);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), GTK_WIDGET(web_.get()));
    gtk_box_append(GTK_BOX(column), overlay_);
    gtk_window_set_child(win, column);
    addWindowActions(window.get());
    addWindowShortcuts(win);

    int barHeight = 0;
    gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &barHeight, nullptr, nullptr);
    WindowFrame initial;
    initial.height += barHeight;
    const auto frame = loadFrame(settings_).value_or(initial);
    gtk_window_set_default_size(win, frame.width, frame.height);
    // In full screen the game has the whole screen; the menu bar comes back when it leaves.
    fullscreened_ = platform::connectSignal(
        win, "notify::fullscreened", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer bar) {
            gtk_widget_set_visible(GTK_WIDGET(bar), !gtk_window_is_fullscreen(w));
        }),
        bar);
    if (frame.maximized)
        gtk_window_maximize(win);
    if (frame.fullscreen)
        gtk_window_fullscreen(win);
    // The close button and Ctrl+W go through the page; the window goes once it has been left.
    closeRequest_ = platform::connectSignal(
        win, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
            platform::callGuarded("close-request", [self] {
                static_cast<AppDelegate*>(self)->exit_->request(PageExit::Why::player);
            });
            return TRUE;
        }),
        this);
    exit_ = PageExit::create(web_.get(), [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->leave();
    });
    policy_ = PagePolicy::create(web_.get(), [weak = weak_from_this()] {
        const auto self = weak.lock();
        return self && self->exit_ && self->exit_->leaving();
    });
    // Keys go to the game from the start, not to the menu bar, the first thing that could take
    // the focus.
    gtk_window_set_focus(win, GTK_WIDGET(web_.get()));
    gtk_window_present(win);
}

void AppDelegate::present() {
    if (window)
        gtk_window_present(GTK_WINDOW(window.get()));
}

bool AppDelegate::updating() const {
    return (update_ && update_->busy()) || repairs_.running();
}

void AppDelegate::ready(std::uint16_t port) {
    routeThroughServer(web_.get(), port, false, [weak = weak_from_this(), port] {
        if (const auto self = weak.lock()) {
            self->port_ = port;
            self->play();
        }
    });
}

void AppDelegate::play() {
    if (!port_ || !updated_ || loaded_)
        return;
    // Saves that launchers before this one left under a port-bound origin move first, once: the
    // game must find them when it starts.
    if (movingSaves())
        return;
    loaded_ = true;
    policy_->setGame();
    loadGame(web_.get());
    // The page loads under the update screen, which stays until the page's first frame is on
    // screen: lifting it earlier would show an empty window for as long as the page takes.
    if (screen_)
        firstPaint_ = std::make_unique<FirstPaint>(web_.get(), gameOrigin(), kFirstPaintLimit,
                                                   [weak = weak_from_this()] {
                                                       if (const auto self = weak.lock())
                                                           self->reveal();
                                                   });
}

bool AppDelegate::movingSaves() {
    if (!saveMove_) {
        // Only the launcher that looks after the folders moves them.
        if (!lock_ || !lock_->held() || SaveMove::done(settings_))
            return false;
        // Its pages are the launcher's, not the game's: nothing of them shows.
        gtk_widget_set_opacity(GTK_WIDGET(web_.get()), 0);
        saveMove_ =
            SaveMove::start(web_.get(), *port_, SaveMove::oldOrigins(settings_), gameOrigin(),
                            [weak = weak_from_this()](bool moved, std::string line) {
                                if (const auto self = weak.lock())
                                    self->savesMoved(moved, line);
                            });
    }
    return !saveMove_->ended();
}

void AppDelegate::savesMoved(bool moved, const std::string& line) {
    if (moved) {
        platform::log("[saves] moved to " + gameOrigin() + ": " + line);
        jobs_.run([settings = settings_] { return SaveMove::record(settings); },
                  [](const JobOutcome<bool>&) {});
    } else {
        platform::log("[saves] not moved, tried again at the next launch: " + line);
    }
    // The view shows again with the game's own page, not the move's last one.
    gameShown_ = platform::connectSignal(
        web_.get(), "load-changed",
        G_CALLBACK(+[](WebKitWebView* web, WebKitLoadEvent event, gpointer) {
            const char* uri = webkit_web_view_get_uri(web);
            if (event == WEBKIT_LOAD_COMMITTED && uri &&
                std::string_view(uri).starts_with(gameOrigin() + "/"))
                gtk_widget_set_opacity(GTK_WIDGET(web), 1);
        }),
        nullptr);
    play();
}

void AppDelegate::reveal() {
    screen_->dismiss([weak = weak_from_this()] {
        // A screen that took the keyboard focus with it leaves it to the game.
        const auto self = weak.lock();
        if (self && self->window && !gtk_window_get_focus(GTK_WINDOW(self->window.get())))
            gtk_widget_grab_focus(GTK_WIDGET(self->web_.get()));
    });
}

void AppDelegate::showScreen(long long total, std::function<void()> onSkip) {
    auto& shown = screen();
    shown.onSkip = std::move(onSkip);
    shown.show(0, total);
}

ui::UpdateView& AppDelegate::screen() {
    if (screen_)
        return *screen_;
    auto screen = std::make_unique<ui::UpdateView>();
    screen->onSkip = [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->skip();
    };
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), screen->widget());
    screen->bindSkip(window.get());
    screen_ = std::move(screen);
    return *screen_;
}

void AppDelegate::updateVerifying(long long done, long long total) {
    screen().showVerifying(done, total);
}

void AppDelegate::updateComparing() {
    // The page is not loaded while the flow runs, so the screen covers nothing the player
    // could use; Escape and the button now skip the comparison.
    screen().showChecking();
}

void AppDelegate::updateStarted(long long total) {
    screen().show(0, total);
}

void AppDelegate::updateProgressed(long long done, long long total, double fraction) {
    if (screen_)
        screen_->show(done, total, fraction);
}

void AppDelegate::updateInBackground(const std::string& version, long long, long long,
                                     double fraction) {
    if (status_)
        status_->downloading(version, fraction);
}

void AppDelegate::updateReady(const std::string& version) {
    ready_ = true;
    if (status_)
        status_->ready(version);
}

void AppDelegate::updateEnded() {
    if (!ready_ && status_)
        status_->hide();
    updated_ = true;
    play();
}

void AppDelegate::skip() {
    // A live folder whose verification is skipped is set aside first: the game loads when the
    // flow ends, a moment later, from the shipped copy.
    if (update_ && update_->settling())
        return update_->cancel();
    // The game plays at once; the update may go on behind it.
    if (update_)
        update_->skip(background_.enabled);
    updated_ = true;
    play();
}

void AppDelegate::setBackgroundUpdates(bool enabled) {
    background_.enabled = enabled;
    jobs_.run(
        [settings = settings_, enabled] {
            rememberBackgroundUpdates(settings, enabled);
            return true;
        },
        [](const JobOutcome<bool>&) {});
    // Turned off, nothing downloads while the game plays.
    if (!enabled && update_ && update_->inBackground())
        update_->cancel();
}

void AppDelegate::verify() {
    // The folders have one writer at a time: this launcher's update, or its repair.
    if (!updater_ || !lock_ || !lock_->held())
        return tell("The game files cannot be verified now",
                    std::string("Another ") + identity::displayName +
                        " launcher is running and looks after them. Quit it, or verify from "
                        "there.");
    if (update_ && update_->inBackground())
        return tell("The game files cannot be verified now",
                    "An update is downloading in the background. Try again once it is ready, "
                    "or turn off Update in the Background to stop it.");
    if (updating())
        return tell("The game files cannot be verified now",
                    std::string(identity::displayName) +
                        " is still updating or verifying them. Try again once it has "
                        "finished.");
    repairStop_ = std::stop_source();
    const auto weak = weak_from_this();
    updater::RepairHooks hooks{
        .fetching =
            [weak](std::size_t total) {
                platform::postToMain([weak, total] {
                    if (const auto self = weak.lock())
                        self->repairStarted(total);
                });
            },
        // Posted in order, after the count above, so the total is known when they arrive.
        .progress =
            [weak](std::int64_t done) {
                platform::postToMain([weak, done] {
                    if (const auto self = weak.lock(); self && self->screen_)
                        self->screen_->show(done, self->repairTotal_);
                });
            },
        // The game plays on while its files are hashed; the screen shows only for a fetch.
        .checking = {},
    };
    repairs_.run(
        [updater = updater_, hooks = std::move(hooks), stop = repairStop_.get_token()] {
            return updater::repair(*updater, hooks, stop);
        },
        [weak](JobOutcome<updater::RepairReport> report) {
            const auto self = weak.lock();
            if (!self)
                return;
            if (report)
                return self->repaired(*report);
            platform::log("[update] verifying the game files failed: " + report.error());
            self->tell("The game files could not be verified", report.error());
        });
}

void AppDelegate::repairStarted(std::size_t total) {
    repairTotal_ = static_cast<long long>(total);
    showScreen(repairTotal_, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->repairStop_.request_stop();
    });
}

void AppDelegate::repaired(const updater::RepairReport& report) {
    if (screen_)
        screen_->dismiss();
    const bool whole = report.whole();
    tell(whole
             ? (report.damaged.empty() ? "All game files are whole" : "The game files were mended")
             : "Some game files are damaged",
         updater::summarize(report));
}

void AppDelegate::tell(const std::string& title, const std::string& detail) const {
    GtkWindow* parent = window ? GTK_WINDOW(window.get()) : nullptr;
    // Owned by GTK's list of windows until the player closes it.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

void AppDelegate::endSession() {
    if (exit_)
        return exit_->request(PageExit::Why::session);
    g_application_quit(g_application_get_default());
}

void AppDelegate::leave() {
    saveFrame();
    // The window goes with the web view in it, then the application; main() releases the
    // view's storage session, which lets the page's last writes reach the disk.
    if (window)
        gtk_window_destroy(GTK_WINDOW(window.get()));
    g_application_quit(g_application_get_default());
}

void AppDelegate::saveFrame() const {
    if (!window)
        return;
    GtkWindow* win = GTK_WINDOW(window.get());
    WindowFrame frame;
    gtk_window_get_default_size(win, &frame.width, &frame.height);
    frame.maximized = gtk_window_is_maximized(win);
    frame.fullscreen = gtk_window_is_fullscreen(win);
    app::saveFrame(settings_, frame);
}

} // namespace vantorix::app
