/*
 * Runs isValidUtf8 over a table of byte strings, each paired with the verdict expected of it.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vantorix::text {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    // The last entry gives its length because a plain literal would end at the NUL and test only
    // "a".
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x8e\xae", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc3", false},             // cut short
        {"\xc0\xaf", false},         // overlong "/"
        {"\xe0\x80\xaf", false},     // overlong "/"
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\xff", false},
        {"\x80", false},
        {std::string("a\0b", 3), true},
    };
    // PrintToString escapes the bytes, so a failing malformed case can still be read in the
    // output.
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(isValidUtf8(bytes), valid) << ::testing::PrintToString(bytes);
}

} // namespace
} // namespace vantorix::text
