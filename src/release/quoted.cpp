/*
 * Builds the quoted line one byte at a time, keeping no state between bytes.
 */
#include "release/quoted.hpp"

#include <cstdio>

namespace vantorix::release {

std::string quoted(std::string_view text, bool utf8) {
    std::string line = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
        // character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !utf8)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            line += escaped;
        } else {
            if (c == '"' || c == '\\')
                line += '\\';
            line += c;
        }
    }
    return line + "\"";
}

} // namespace vantorix::release
