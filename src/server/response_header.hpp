// The header that opens every answer the server sends, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorix::server {

// The exact response header: status line, Content-Type, Content-Length, Cache-Control and
// Connection, then the empty line.
std::string responseHeader(std::string_view status, std::string_view type, std::uint64_t length);

} // namespace vantorix::server
