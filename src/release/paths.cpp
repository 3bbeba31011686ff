#include "release/paths.hpp"

namespace vantorix::release {

std::filesystem::path locate(const std::filesystem::path& folder, std::string_view manifestPath) {
    return locateText(folder, manifestPath);
}

std::string locateText(const std::filesystem::path& folder, std::string_view manifestPath) {
    // Plain concatenation: joining with operator/ would let a path that still began with "/"
    // replace the folder altogether.
    if (manifestPath.starts_with('/'))
        manifestPath.remove_prefix(1);
    std::string location = folder.native();
    if (!location.ends_with('/'))
        location.push_back('/');
    location.append(manifestPath);
    return location;
}

} // namespace vantorix::release
