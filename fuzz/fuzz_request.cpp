// Feeds raw request bytes through parsing and resolution and checks what a resolved path may
// never be: outside the root, the root itself, or holding "." / ".." / empty components.
#include "server/path.hpp"
#include "server/request.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace vantorix::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto target = requestTarget(bytes);
    if (!target)
        return 0;

    constexpr std::string_view root = "/srv/game";
    const auto path = candidate(root, *target);
    if (!path)
        return 0;
    if (!path->starts_with("/srv/game/") || path->size() <= root.size() + 1)
        std::abort();
    if (path->find('\0') != std::string::npos || path->find("//") != std::string::npos ||
        path->find("/./") != std::string::npos || path->find("/../") != std::string::npos ||
        path->ends_with("/..") || path->ends_with("/.") || path->ends_with("/"))
        std::abort();
    if (standardize(*path) != *path)
        std::abort();
    (void)pathExtension(*path);
    return 0;
}
