#include "server/request.hpp"

#include "text/utf8.hpp"

namespace vantorix::server {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first piece of `text` split at CR LF pairs, skipping empty pieces.
std::optional<std::string_view> firstLine(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        const auto line = text.substr(0, end);
        if (!line.empty())
            return line;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 2);
    }
    return std::nullopt;
}

// The second space-separated token of the line; runs of spaces count as one.
std::optional<std::string_view> secondToken(std::string_view line) {
    int index = 0;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        if (index++ == 1)
            return line.substr(0, end);
        if (end == std::string_view::npos)
            break;
        line.remove_prefix(end);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!text::isValidUtf8(out))
        return std::nullopt;
    return out;
}

std::optional<std::string> requestTarget(std::string_view received) {
    if (received.empty() || !text::isValidUtf8(received))
        return std::nullopt;
    const auto line = firstLine(received);
    if (!line)
        return std::nullopt;

    std::string_view target = secondToken(*line).value_or("/");
    if (const auto q = target.find('?'); q != std::string_view::npos)
        target = target.substr(0, q);

    std::string decoded = percentDecode(target).value_or(std::string(target));
    if (decoded == "/")
        decoded = "/index.html";
    return decoded;
}

} // namespace vantorix::server
