// The content type the server sends with a file, chosen by the file's extension.
#pragma once

#include <string>
#include <string_view>

namespace vantorix::server {

// The content type for a file extension (without the dot): the server's own table, compared
// case-insensitively, then the shared MIME database, then application/octet-stream. Never fails.
std::string mime(std::string_view ext);

} // namespace vantorix::server
