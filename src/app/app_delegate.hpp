// The launcher's shell: builds the window and web view, repairs the game folders, starts the
// loopback server and the update flow, and loads the game page once the server's port is known
// and the update has ended or been skipped. Lives on the main thread for the whole run.
#pragma once

#include "app/background.hpp"
#include "app/background_updates.hpp"
#include "app/first_paint.hpp"
#include "app/instance_lock.hpp"
#include "app/menus.hpp"
#include "app/page_exit.hpp"
#include "app/page_policy.hpp"
#include "app/save_move.hpp"
#include "app/update_flow.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/signal_connection.hpp"
#include "server/local_server.hpp"
#include "ui/update_status.hpp"
#include "ui/update_view.hpp"
#include "updater/repair.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace vantorix::app {

class AppDelegate : public std::enable_shared_from_this<AppDelegate>, public UpdateListener {
  public:
    AppDelegate() = default;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The application's start-up: menus, shortcuts, styles.
    void startup(GtkApplication* app);
    // Launching has finished: window, folders, server, update. Once per run.
    void didFinishLaunching(GtkApplication* app);
    // A second launch asked this one to come to the front.
    void present();

    // True while an update step or a repair still runs in the background.
    bool updating() const;
    // SIGTERM, SIGINT or SIGHUP: the launcher ends through the page, asking nobody.
    void endSession();

    // The update flow's reports, on the main thread.
    void updateVerifying(long long done, long long total) override;
    void updateComparing() override;
    void updateStarted(long long total) override;
    void updateProgressed(long long done, long long total, double fraction) override;
    void updateInBackground(const std::string& version, long long done, long long total,
                            double fraction) override;
    void updateReady(const std::string& version) override;
    void updateEnded() override;

    platform::GObjectPtr<GtkApplicationWindow> window;
    std::shared_ptr<server::LocalServer> server;

  private:
    void createWindow(GtkApplication* app, const std::filesystem::path& storage);
    void ready(std::uint16_t port);
    void play();
    // Starts the move of the saves of earlier launchers when it is due (SaveMove); true until it
    // has ended, and the game must wait.
    bool movingSaves();
    void savesMoved(bool moved, const std::string& line);
    void reveal();
    void skip();
    // The player turned updates in the background on or off from the menu.
    void setBackgroundUpdates(bool enabled);
    // The update screen, laid over the web view the first time it is needed.
    ui::UpdateView& screen();
    void saveFrame() const;
    // The page has been left (PageExit): the window and the application go.
    void leave();
    // Verify Game Files: checks and mends the files on a thread of its own, with the update
    // screen counting what is fetched, then tells the player the outcome.
    void verify();
    void repairStarted(std::size_t total);
    void repaired(const updater::RepairReport& report);
    void showScreen(long long total, std::function<void()> onSkip);
    void tell(const std::string& title, const std::string& detail) const;

    platform::GObjectPtr<WebKitWebView> web_;
    std::optional<std::uint16_t> port_; // the game server's, once the page's requests go to it
    bool updated_ = false;
    bool loaded_ = false;
    std::shared_ptr<UpdateFlow> update_;
    std::unique_ptr<ui::UpdateView> screen_;
    // Beside the menus: how far an update in the background has come.
    std::unique_ptr<ui::UpdateStatus> status_;
    BackgroundUpdates background_;
    bool ready_ = false;
    std::shared_ptr<const updater::Updater> updater_;
    Jobs repairs_;
    std::stop_source repairStop_;
    long long repairTotal_ = 0;
    // How long the update screen waits at most for the game page's first frame.
    static constexpr std::chrono::seconds kFirstPaintLimit{10};
    std::unique_ptr<FirstPaint> firstPaint_;

    GtkWidget* overlay_ = nullptr; // owned by the window
    std::filesystem::path settings_;
    std::optional<InstanceLock> lock_;
    AppActions actions_;
    Jobs jobs_;
    std::shared_ptr<PageExit> exit_;
    std::shared_ptr<PagePolicy> policy_;
    std::shared_ptr<SaveMove> saveMove_;
    platform::SignalConnection gameShown_;
    platform::SignalConnection closeRequest_;
    platform::SignalConnection fullscreened_;
};

} // namespace vantorix::app
