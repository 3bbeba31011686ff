/*
 * Checks, from tables of header values, how a Content-Range is read and whether the range read
 * continues a partly held file. The first test compares each parsed field with the expected one.
 * The second feeds the parser's result to continues() together with a count of bytes held.
 */
#include "net/content_range.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace vantorix::test {
namespace {

using net::ContentRange;
using net::continues;
using net::parseContentRange;

TEST(ContentRange, OnlyTheThreeFormsInDigitsThatFitAreRead) {
    struct Case {
        std::string value;
        // Empty means the value must be refused.
        std::optional<ContentRange> read;
    };
    const auto max = std::to_string(std::numeric_limits<std::uint64_t>::max());
    // The last position is inclusive, so 199 fits a length of 200 but not one of 199. Putting a 1
    // before the digits of max gives a number too large for 64 bits.
    const Case cases[] = {
        {"bytes 100-199/200", ContentRange{true, 100, 199, 200}},
        {"  bytes 0-0/1\t", ContentRange{true, 0, 0, 1}},
        {"Bytes 5-9/*", ContentRange{true, 5, 9, std::nullopt}},
        {"bytes */4096", ContentRange{false, 0, 0, 4096}},
        {"bytes 0-" + max + "/*",
         ContentRange{true, 0, std::numeric_limits<std::uint64_t>::max(), std::nullopt}},
        {"bytes 0-1" + max + "/*", std::nullopt}, // does not fit
        {"bytes 100-199/199", std::nullopt},      // past the end
        {"bytes 200-100/300", std::nullopt},      // backwards
        {"bytes -5-9/10", std::nullopt},
        {"bytes +5-9/10", std::nullopt},
        {"bytes 5 - 9/10", std::nullopt},
        {"bytes 5-9/10 ", ContentRange{true, 5, 9, 10}},
        {"bytes 5-9/10,11", std::nullopt},
        {"bytes 5-9", std::nullopt},
        {"bytes */*", std::nullopt},
        {"bytes *", std::nullopt},
        {"items 5-9/10", std::nullopt},
        {"bytes=5-9/10", std::nullopt},
        {"5-9/10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = parseContentRange(c.value);
        // Stops the test on a mismatch, so past the check below both optionals hold a value and
        // can be dereferenced.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << '"' << c.value << '"';
        if (!read)
            continue;
        EXPECT_EQ(read->satisfied, c.read->satisfied) << c.value;
        EXPECT_EQ(read->first, c.read->first) << c.value;
        EXPECT_EQ(read->last, c.read->last) << c.value;
        EXPECT_EQ(read->length, c.read->length) << c.value;
    }
}

TEST(ContentRange, OnlyTheRestOfTheFileFromTheFirstByteNotHeldContinuesIt) {
    struct Case {
        const char* value;
        std::uint64_t held;
        bool continues;
    };
    // With 1048576 bytes held, 0 to 1048575 are present, so the range must start at 1048576 and
    // end at 4194303, the length less one.
    const Case cases[] = {
        {"bytes 1048576-4194303/4194304", 1048576, true},
        {"bytes 1048575-4194303/4194304", 1048576, false}, // overlaps the bytes held
        {"bytes 1048577-4194303/4194304", 1048576, false}, // leaves a gap
        {"bytes 1048576-4194302/4194304", 1048576, false}, // stops short of the end
        {"bytes 1048576-4194303/*", 1048576, false},       // the end is not known
        {"bytes */1048576", 1048576, false},
        {"bytes 0-4194303/4194304", 1048576, false},
    };
    for (const auto& c : cases) {
        const auto read = parseContentRange(c.value);
        // Each row must parse, so that a false below comes from continues() and not from a refused
        // header.
        ASSERT_TRUE(read) << c.value;
        EXPECT_EQ(continues(*read, c.held), c.continues) << c.value;
    }
}

} // namespace
} // namespace vantorix::test
