/*
 * Checks UTF-8 by range tests on the bytes: sequenceLength judges the sequence at the front, and
 * isValidUtf8 steps over such sequences until the input ends or one fails.
 */
#include "text/utf8.hpp"

namespace vantorix::text {

std::size_t sequenceLength(std::string_view bytes) {
    if (bytes.empty())
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    // The allowed range of the second byte rules out overlong forms, surrogates (ED A0..BF)
    // and code points above U+10FFFF (F4 90.. and F5..FF).
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off at the end returns 0 before p[1] or later
    // bytes are read. E0 80 80 fails here, as 80 is below A0.
    if (bytes.size() < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return length;
}

bool isValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t length = sequenceLength(bytes);
        if (length == 0)
            return false;
        bytes.remove_prefix(length);
    }
    // Empty input gets here at once and counts as valid.
    return true;
}

} // namespace vantorix::text
