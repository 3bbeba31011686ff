#include "text/utf8.hpp"

namespace vantorix::text {

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    auto continuation = [&](const unsigned char* at) { return at < end && (*at & 0xC0) == 0x80; };
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The allowed range of the second byte rules out overlong forms, surrogates
        // (ED A0..BF) and code points above U+10FFFF (F4 90.. and F5..FF).
        unsigned char low = 0x80, high = 0xBF;
        int length = 0;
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
            return false;
        }
        if (p + 1 >= end || p[1] < low || p[1] > high)
            return false;
        for (int i = 2; i < length; ++i)
            if (!continuation(p + i))
                return false;
        p += length;
    }
    return true;
}

} // namespace vantorix::text
