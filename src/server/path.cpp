/*
 * Resolves paths purely as text, without looking at the disk or at symbolic links. candidate()
 * joins a target to a root, standardises the result, and only then checks that it still lies below
 * the root.
 */
#include "server/path.hpp"

#include <vector>

namespace vantorix::server {

std::string standardize(std::string_view path) {
    std::vector<std::string_view> parts;
    const bool absolute = !path.empty() && path.front() == '/';
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (part == "..") {
            // With no component left to remove, ".." is dropped, even from a relative path: "../a"
            // becomes "a".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto part : parts) {
        if (absolute || !out.empty())
            out += '/';
        out += part;
    }
    if (out.empty() && absolute)
        out.push_back('/');
    return out;
}

std::optional<std::string> candidate(std::string_view root, std::string_view target) {
    // The target loses its first character, normally the leading "/". A multi-byte first
    // character goes whole, so the rest stays valid UTF-8.
    std::size_t first = 0;
    if (!target.empty()) {
        first = 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character.
        while (first < target.size() && (static_cast<unsigned char>(target[first]) & 0xC0) == 0x80)
            ++first;
    }
    const auto relative = target.substr(first);
    // A NUL would end the name early at the system call and open some other file.
    if (relative.find('\0') != std::string_view::npos)
        return std::nullopt;

    std::string joined;
    joined.reserve(root.size() + 1 + relative.size());
    joined.append(root).append("/").append(relative);
    std::string path = standardize(joined);

    // A shared prefix is not enough: under "/srv/game", the target "/../game2/x" gives
    // "/srv/game2/x", which has '2' where the slash must stand. The size test comes first to keep
    // that index in range.
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return std::nullopt;
    return path;
}

std::string_view pathExtension(std::string_view path) {
    const auto slash = path.rfind('/');
    // Dots in folder names do not count: "/a.b/c" has no extension.
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return name.substr(dot + 1);
}

} // namespace vantorix::server
