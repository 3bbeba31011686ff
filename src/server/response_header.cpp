#include "server/response_header.hpp"

namespace vantorix::server {

std::string responseHeader(std::string_view status, std::string_view type, std::uint64_t length) {
    std::string header;
    header.reserve(96 + status.size() + type.size());
    header.append("HTTP/1.1 ")
        .append(status)
        .append("\r\nContent-Type: ")
        .append(type)
        .append("\r\nContent-Length: ")
        .append(std::to_string(length))
        .append("\r\n")
        .append("Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
    return header;
}

} // namespace vantorix::server
