/*
 * Walks the text one UTF-8 sequence at a time, with sequenceLength deciding where each ends, and
 * either copies the sequence or writes it out as an escape.
 */
#include "text/escaped.hpp"

#include "text/utf8.hpp"

namespace vantorix::text {
namespace {

void appendHex(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

} // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        // text is not empty here, so 0 can only mean an invalid byte.
        const std::size_t length = sequenceLength(text);
        if (first == '\n') {
            out += "\\n";
        } else if (first == '\t') {
            out += "\\t";
        } else if (length == 0 || first < 0x20 || first == 0x7F ||
                   // U+0080 to U+009F: a terminal may take U+009B as the start of a sequence.
                   (first == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0)) {
            // Invalid input gives up one byte only, and decoding resumes at the next. U+0085 has
            // length 2 and becomes \xC2\x85.
            for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i)
                appendHex(out, static_cast<unsigned char>(text[i]));
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

} // namespace vantorix::text
