#include "app/game_version.hpp"

#include "app/resources.hpp"
#include "platform/file_manager.hpp"
#include "platform/identity.hpp"
#include "text/escaped.hpp"
#include "updater/updater.hpp"

namespace vantorix::app {

GameVersion installedGameVersion() {
    const auto updater = updater::Updater::fromEnvironment(shippedGame());
    // The marker as the last update wrote it, read as the updater reads it: only a regular file
    // in UTF-8, so that a FIFO or a device there cannot hold the program; escaped, since it is
    // shown. Without one the shipped game is what plays.
    const auto marker =
        platform::FileManager().readText(updater.live() / updater::GameFolders::versionMarker);
    if (!marker)
        return {identity::shippedGameVersion, false};
    return {text::escaped(*marker), true};
}

} // namespace vantorix::app
