/*
 * Assembles an HTTP/1.1 response header in one string and, separately, splits a compression ending
 * off a file name. The two functions share no state; the encoding precompressedName finds has the
 * form responseHeader takes in contentEncoding.
 */
#include "server/response_header.hpp"

#include <utility>

namespace vantorix::server {

std::string responseHeader(std::string_view status, std::string_view type, std::uint64_t length,
                           const HeaderFields& fields) {
    std::string header;
    // Only a size hint to spare reallocations; a long Content-Range still fits, since the string
    // grows as needed.
    header.reserve(256 + status.size() + type.size());
    header.append("HTTP/1.1 ")
        .append(status)
        .append("\r\nContent-Type: ")
        .append(type)
        .append("\r\nContent-Length: ")
        .append(std::to_string(length))
        .append("\r\n");
    if (!fields.contentRange.empty())
        header.append("Content-Range: ").append(fields.contentRange).append("\r\n");
    if (fields.acceptRanges)
        header.append("Accept-Ranges: bytes\r\n");
    if (!fields.contentEncoding.empty())
        header.append("Content-Encoding: ").append(fields.contentEncoding).append("\r\n");
    header.append("Cache-Control: no-cache\r\nConnection: close\r\n");
    if (fields.isolate)
        header.append("Cross-Origin-Opener-Policy: same-origin\r\n"
                      "Cross-Origin-Embedder-Policy: require-corp\r\n");
    header.append("\r\n");
    return header;
}

std::optional<Precompressed> precompressedName(std::string_view path) {
    for (const auto& [ending, encoding] :
         {std::pair<std::string_view, std::string_view>{".br", "br"}, {".gz", "gzip"}}) {
        if (!path.ends_with(ending))
            continue;
        // inner points into path's characters, so the result is valid only as long as they are.
        // "game.wasm.br" gives "br" and "game.wasm"; "builds/.gz" leaves "builds/", which names no
        // file.
        const auto inner = path.substr(0, path.size() - ending.size());
        if (inner.empty() || inner.back() == '/')
            return std::nullopt;
        return Precompressed{encoding, inner};
    }
    return std::nullopt;
}

} // namespace vantorix::server
