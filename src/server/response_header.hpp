// The header that opens every answer the server sends, byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::server {

// Fields that only some answers carry.
struct HeaderFields {
    // Content-Range's value ("bytes 0-99/1000", "bytes */1000"), or empty for none.
    std::string_view contentRange;
    // Accept-Ranges: bytes, which every answer with a file carries.
    bool acceptRanges = false;
    // Content-Encoding's value ("br", "gzip"), or empty for none.
    std::string_view contentEncoding;
    // Cross-Origin-Opener-Policy and Cross-Origin-Embedder-Policy, which make the game's page
    // cross-origin isolated (SharedArrayBuffer, threaded WebAssembly).
    bool isolate = false;
};

// The exact response header: the status line, Content-Type, Content-Length, then Content-Range,
// Accept-Ranges and Content-Encoding where asked for (after the length, so that the fields every
// answer has keep their places), Cache-Control and Connection, then the isolation fields where
// asked for, then the empty line.

// For a file's path: the encoding a name ending in ".br" or ".gz" stands for, and the name
// without that ending, whose extension gives the type. Nothing for any other name, and for a
// name that is the ending alone.
struct Precompressed {
    std::string_view encoding;
    std::string_view inner;
};
std::optional<Precompressed> precompressedName(std::string_view path);
std::string responseHeader(std::string_view status, std::string_view type, std::uint64_t length,
                           const HeaderFields& fields = {});

} // namespace vantorix::server
