#include "publish/names.hpp"

#include "text/utf8.hpp"
#include "release/manifest.hpp"
#include "release/quoted.hpp"

namespace vantorix::publish {
namespace {

// The entry check also looks at a digest; any well-formed one lets the path alone decide.
constexpr std::string_view anyDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

} // namespace

std::string manifestPath(std::string_view relative) {
    std::string path = "/";
    path += relative;
    return path;
}

bool skippedName(std::string_view name) {
    return name.starts_with('.');
}

bool launcherAccepts(std::string_view manifestPath) {
    return release::validEntry(manifestPath, anyDigest);
}

std::string refusedPart(std::string_view relative) {
    // A folder refuses everything below it exactly when a one-letter file in it is refused:
    // appending "/x" can neither create nor remove a "..", a "/." or a character the launcher
    // refuses, so the fault lies in the folder's own path.
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
        const std::string_view folder = relative.substr(0, slash);
        if (!launcherAccepts(manifestPath(folder) + "/x"))
            return std::string(folder) + "/";
    }
    if (!launcherAccepts(manifestPath(relative)))
        return std::string(relative);
    return {};
}

std::string displayName(std::string_view name) {
    return release::quoted(name, text::isValidUtf8(name));
}

} // namespace vantorix::publish
