// The update that runs once per launch: check, compare, show the screen, apply, log, play.
// Its steps run on the main thread; the check, change detection and apply run on threads of
// their own and report back there. Skip cancels the check and apply, never change detection.
#pragma once

#include "app/background.hpp"
#include "updater/updater.hpp"

#include <memory>
#include <stop_token>

namespace vantorix::app {

class AppDelegate;

class UpdateFlow : public std::enable_shared_from_this<UpdateFlow> {
public:
    UpdateFlow(std::shared_ptr<const updater::Updater> updater, std::weak_ptr<AppDelegate> delegate);

    // Starts the flow once the main loop is idle again; returns at once.
    void start();
    // Cancels the check or apply; harmless once the flow has ended.
    void cancel() { stop_.request_stop(); }
    // True while a background step is still running.
    bool busy() const { return jobs_.running(); }

private:
    void checked(std::optional<updater::Manifest> manifest);
    void compared(updater::Manifest manifest, std::vector<std::string> changed);
    void applied(const std::string& version, std::expected<void, platform::Error> result);
    void finish();

    std::shared_ptr<const updater::Updater> updater_;
    std::weak_ptr<AppDelegate> delegate_;
    std::stop_source stop_;
    Jobs jobs_;
};

} // namespace vantorix::app
