#include "platform/folders.hpp"

#include "platform/identity.hpp"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

// A base folder from its XDG variable, else from HOME. Relative values are ignored, as the
// base-directory rules ask, so that the result never depends on the working folder.
std::optional<fs::path> baseFolder(const Environment& env, const std::string& variable,
                                   const fs::path& underHome) {
    if (auto value = env(variable); value && !value->empty() && fs::path(*value).is_absolute())
        return fs::path(*value);
    if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / underHome;
    return std::nullopt;
}

} // namespace

std::optional<fs::path> dataFolder(const Environment& env) {
    auto base = baseFolder(env, "XDG_DATA_HOME", ".local/share");
    if (!base)
        return std::nullopt;
    return *base / identity::folderName;
}

std::optional<fs::path> settingsFile(const Environment& env) {
    auto base = baseFolder(env, "XDG_CONFIG_HOME", ".config");
    if (!base)
        return std::nullopt;
    return *base / identity::folderName / "settings.ini";
}

fs::path runningExecutable() {
    // The kernel's link to the running image: stat() through it reaches the very file that was
    // started, even after a reinstall has replaced the one at the original path.
    return "/proc/self/exe";
}

} // namespace vantorix::platform
