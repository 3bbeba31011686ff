/*
 * Derives the folders of shipped files from the executable's own path, links resolved, and turns a
 * missing game folder into a fatal error.
 */
#include "app/resources.hpp"

#include "platform/folders.hpp"
#include "platform/identity.hpp"
#include "platform/log.hpp"

namespace vantorix::app {

namespace {

std::filesystem::path sharedFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::canonical(platform::runningExecutable(), ec);
    // /opt/x/bin/app gives /opt/x/share; if the links cannot be resolved, the path as reported is
    // used.
    return (ec ? platform::runningExecutable() : exe).parent_path().parent_path() / "share";
}

} // namespace

std::filesystem::path shippedGame() {
    const auto game = sharedFolder() / identity::programName / "game";
    std::error_code ec;
    if (!std::filesystem::is_directory(game, ec))
        platform::fatal("the shipped game is missing: " + game.string());
    return game;
}

std::filesystem::path iconFolder() {
    return sharedFolder() / "icons";
}

} // namespace vantorix::app
