#include "publish/paths.hpp"

namespace vantorix::publish {

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Compared by components, so that "/game2" is not taken for a part of "/game".
    const std::filesystem::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace vantorix::publish
