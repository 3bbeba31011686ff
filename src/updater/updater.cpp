/*
 * Builds an Updater from explicit values or from the environment, where the data folder and the
 * trusted keys must be settled before the object exists.
 */
#include "updater/updater.hpp"

#include "platform/identity.hpp"
#include "platform/log.hpp"
#include "platform/settings.hpp"

#include <utility>

namespace vantorix::updater {

// connections_ reads the member limits_, as the parameter has been moved from by then, so limits_
// must stay declared before connections_.
Updater::Updater(std::filesystem::path shipped, std::filesystem::path dir, std::string source,
                 std::shared_ptr<const platform::FileManager> fm, std::filesystem::path executable,
                 net::TransferLimits limits, std::shared_ptr<const release::TrustedKeys> keys)
    : folders_(std::move(shipped), std::move(dir)), source_(std::move(source)), fm_(std::move(fm)),
      executable_(std::move(executable)), limits_(std::move(limits)), keys_(std::move(keys)),
      connections_(net::ConnectionShare::make(limits_.alsoTrusted)) {}

Updater Updater::fromEnvironment(std::filesystem::path shipped, const platform::Environment& env) {
    auto dir = platform::dataFolder(env);
    // The process ends here, which the later dereference of dir relies on; the check of keys works
    // the same way.
    if (!dir)
        platform::fatal("cannot name the per-user data folder: neither XDG_DATA_HOME nor HOME "
                        "is set");
    // Must come before shipped is moved away. For "/opt/game/shipped" this is "/opt/game/keys";
    // with a trailing slash, parent_path would give shipped itself.
    auto keys = release::TrustedKeys::load(shipped.parent_path() / "keys");
    if (!keys)
        platform::fatal("a shipped signing key is broken: " + keys.error().description);
    auto source = chooseSource(env);
    return Updater(std::move(shipped), std::move(*dir), std::move(source),
                   std::make_shared<const platform::FileManager>(), platform::runningExecutable(),
                   {}, std::make_shared<const release::TrustedKeys>(std::move(*keys)));
}

std::string Updater::chooseSource(const platform::Environment& env) {
    if (auto value = env("VANTORIX_UPDATE_URL"))
        return *value;
    // A settings file that cannot be named and a key that is not there both fall through to the
    // default.
    if (auto file = platform::settingsFile(env))
        if (auto value = platform::readSetting(*file, "Defaults", "UpdateURL"))
            return *value;
    return identity::defaultUpdateUrl;
}

} // namespace vantorix::updater
