#include "app/app_delegate.hpp"

#include "app/resources.hpp"
#include "app/web_view.hpp"
#include "app/window_frame.hpp"
#include "platform/callback_guard.hpp"
#include "platform/environment.hpp"
#include "platform/file_manager.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"
#include "updater/updater.hpp"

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
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display),
                                   iconFolder().c_str());
    gtk_window_set_default_icon_name("vantorix");

    actions_.window = [weak = weak_from_this()]() -> GtkWindow* {
        const auto self = weak.lock();
        return self && self->window ? GTK_WINDOW(self->window.get()) : nullptr;
    };
    actions_.beforeQuit = [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->saveFrame();
    };
    addAppActions(app, actions_);
    installMenuBar(app);
}

void AppDelegate::didFinishLaunching(GtkApplication* app) {
    const auto bundled = shippedGame();
    auto updater = std::make_shared<const updater::Updater>(updater::Updater::fromEnvironment(bundled));
    settings_ = platform::settingsFile(platform::processEnvironment())
                    .value_or(updater->dir().parent_path() / "settings.ini");

    createWindow(app, updater->dir() / "web");

    // A second launcher of the same user plays what is live and leaves the folders alone.
    lock_.emplace(settings_.parent_path() / "launcher.lock");
    const bool owner = lock_->held();
    if (owner)
        updater->prepare();

    server = std::make_shared<server::LocalServer>(
        std::vector<std::filesystem::path>{updater->live(), updater->bundled()},
        [](std::function<void()> call) { platform::postToMain(std::move(call)); },
        server::ServerOptions{.crossOriginIsolation = VANTORIX_CROSS_ORIGIN_ISOLATION});
    server->start(server::LocalServer::fixedPort, [weak = weak_from_this()](std::uint16_t port) {
        if (const auto self = weak.lock())
            self->ready(port);
    });

    if (!owner) {
        updateEnded();
        return;
    }
    update_ = std::make_shared<UpdateFlow>(stepsOf(std::move(updater)),
                                           std::weak_ptr<UpdateListener>(weak_from_this()));
    update_->start();
}

void AppDelegate::createWindow(GtkApplication* app, const std::filesystem::path& storage) {
    web_ = createWebView(storage);

    window = platform::GObjectPtr<GtkApplicationWindow>::ref(
        GTK_APPLICATION_WINDOW(gtk_application_window_new(app)));
    GtkWindow* win = GTK_WINDOW(window.get());
    gtk_window_set_title(win, "VANTORIX");
    gtk_widget_add_css_class(GTK_WIDGET(win), "vantorix");
    // The menu bar sits in the window's own column, so its height is known before the window
    // is shown and the game gets the full 1280 x 720 below it.
    gtk_application_window_set_show_menubar(window.get(), FALSE);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_popover_menu_bar_new_from_model(gtk_application_get_menubar(app));
    gtk_box_append(GTK_BOX(column), bar);

    overlay_ = gtk_overlay_new();
    gtk_widget_add_css_class(overlay_, "vantorix-stage");
    gtk_widget_set_size_request(overlay_, 640, 360);
    gtk_widget_set_vexpand(overlay_, TRUE);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), GTK_WIDGET(web_.get()));
    gtk_box_append(GTK_BOX(column), overlay_);
    gtk_window_set_child(win, column);
    addWindowActions(window.get());

    int barHeight = 0;
    gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &barHeight, nullptr, nullptr);
    WindowFrame initial;
    initial.height += barHeight;
    const auto frame = loadFrame(settings_).value_or(initial);
    gtk_window_set_default_size(win, frame.width, frame.height);
    if (frame.maximized)
        gtk_window_maximize(win);
    if (frame.fullscreen)
        gtk_window_fullscreen(win);
    closeRequest_ = platform::connectSignal(
        win, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
            platform::callGuarded("close-request",
                                  [self] { static_cast<AppDelegate*>(self)->saveFrame(); });
            return FALSE;
        }),
        this);
    gtk_window_present(win);
}

void AppDelegate::present() {
    if (window)
        gtk_window_present(GTK_WINDOW(window.get()));
}

bool AppDelegate::updating() const {
    return update_ && update_->busy();
}

void AppDelegate::ready(std::uint16_t port) {
    port_ = port;
    play();
}

void AppDelegate::play() {
    if (!port_ || !updated_ || loaded_)
        return;
    loaded_ = true;
    loadGame(web_.get(), *port_);
    if (screen_)
        screen_->dismiss();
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

void AppDelegate::updateComparing() {
    // The page is not loaded while the flow runs, so the screen covers nothing the player
    // could use; Escape and the button now skip the comparison.
    screen().showChecking();
}

void AppDelegate::updateStarted(long long total) {
    screen().show(0, total);
}

void AppDelegate::updateProgressed(long long done, long long total) {
    if (screen_)
        screen_->show(done, total);
}

void AppDelegate::updateEnded() {
    updated_ = true;
    play();
}

void AppDelegate::skip() {
    if (update_)
        update_->cancel();
    updated_ = true;
    play();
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
