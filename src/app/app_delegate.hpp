// The launcher's shell: builds the window and web view, repairs the game folders, starts the
// loopback server and the update flow, and loads the game page once the server's port is known
// and the update has ended or been skipped. Lives on the main thread for the whole run.
#pragma once

#include "app/instance_lock.hpp"
#include "app/menus.hpp"
#include "app/update_flow.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/signal_connection.hpp"
#include "server/local_server.hpp"
#include "ui/update_view.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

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

    // True while an update step still runs in the background.
    bool updating() const;

    // The update flow's reports, on the main thread.
    void updateComparing() override;
    void updateStarted(long long total) override;
    void updateProgressed(long long done, long long total) override;
    void updateEnded() override;

    platform::GObjectPtr<GtkApplicationWindow> window;
    std::shared_ptr<server::LocalServer> server;

private:
    void createWindow(GtkApplication* app, const std::filesystem::path& storage);
    void ready(std::uint16_t port);
    void play();
    void skip();
    // The update screen, laid over the web view the first time it is needed.
    ui::UpdateView& screen();
    void saveFrame() const;

    platform::GObjectPtr<WebKitWebView> web_;
    std::optional<std::uint16_t> port_;
    bool updated_ = false;
    bool loaded_ = false;
    std::shared_ptr<UpdateFlow> update_;
    std::unique_ptr<ui::UpdateView> screen_;

    GtkWidget* overlay_ = nullptr; // owned by the window
    std::filesystem::path settings_;
    std::optional<InstanceLock> lock_;
    AppActions actions_;
    platform::SignalConnection closeRequest_;
};

} // namespace vantorix::app
