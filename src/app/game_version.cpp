#include "app/game_version.hpp"

#include "app/resources.hpp"
#include "platform/identity.hpp"
#include "updater/updater.hpp"

#include <fstream>
#include <iterator>

namespace vantorix::app {

GameVersion installedGameVersion() {
    const auto updater = updater::Updater::fromEnvironment(shippedGame());
    // The marker as the last update wrote it; without one the shipped game is what plays.
    std::ifstream marker(updater.live() / ".version", std::ios::binary);
    if (!marker)
        return {identity::shippedGameVersion, false};
    return {std::string(std::istreambuf_iterator<char>(marker), {}), true};
}

} // namespace vantorix::app
