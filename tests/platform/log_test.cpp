// Log lines carry text from outside: versions, paths, addresses, servers' and libraries'
// messages. Whatever that text holds, each call writes exactly one line and no control byte.
#include "platform/log.hpp"
#include "text/escaped.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vantorix::test {
namespace {

TEST(LogText, ControlCharactersAndBrokenUtf8AreWrittenOut) {
    struct Case {
        std::string text, escaped;
    };
    const Case cases[] = {
        {"[update] now on 1.2", "[update] now on 1.2"},
        {"", ""},
        {"a\nb\tc", "a\\nb\\tc"},
        {"cr\rlf", "cr\\x0Dlf"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"del\x7f", "del\\x7F"},
        // C1 controls, U+0085 (next line) and U+009B (a terminal's one-byte CSI) among them.
        {"\xc2\x85\xc2\x9b", "\\xC2\\x85\\xC2\\x9B"},
        // Valid UTF-8 from U+00A0 up is kept, and so are backslashes already in the text.
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93 \xf0\x9f\x8e\xae",
         "caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93 \xf0\x9f\x8e\xae"},
        {"C:\\game\\n", "C:\\game\\n"},
        // Bytes that are not UTF-8 one by one: a stray continuation, a cut sequence, an
        // overlong form, a surrogate.
        {"\x80x", "\\x80x"},
        {"\xe2\x9c", "\\xE2\\x9C"},
        {"\xc0\xaf", "\\xC0\\xAF"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::escaped(c.text), c.escaped) << '"' << c.text << '"';
}

TEST(LogText, AForgedVersionStaysOnItsOwnLine) {
    const std::string forged =
        "9.9\n2026-01-01 00:00:00.000 vantorix[1] [update] now on 10.0-FAKE\x1b[31m";
    ::testing::internal::CaptureStderr();
    platform::log("[update] now on " + forged);
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written.ends_with("\n")) << written;
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
    EXPECT_TRUE(written.ends_with(" [update] now on 9.9\\n2026-01-01 00:00:00.000 vantorix[1] "
                                  "[update] now on 10.0-FAKE\\x1B[31m\n"))
        << written;
}

} // namespace
} // namespace vantorix::test
