/*
 * Turns the text of a range request into an offset and a size, in two steps joined only by a
 * ByteRange. parseRange checks the unit and picks the one element that is not empty, which
 * oneRange splits at its first dash. fitRange then needs the file's length to settle what is sent.
 */
#include "server/byte_range.hpp"

#include "server/request.hpp"

#include <algorithm>
#include <limits>

namespace vantorix::server {

namespace {

constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();

// One or more digits; a number past the largest value saturates, which keeps its meaning
// (beyond any file) without overflowing.
std::optional<std::uint64_t> number(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Dividing the limit keeps the test itself from overflowing. For the digit 6 the bound is
        // 1844674407370955160, so a value of 1844674407370955161 saturates; once there, it stays
        // there for every later digit.
        value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
    }
    return value;
}

std::optional<ByteRange> oneRange(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto before = text.substr(0, dash);
    // A second dash stays in this part, where number refuses it: "1-2-3" gives nothing.
    const auto after = text.substr(dash + 1);
    if (before.empty()) {
        const auto suffix = number(after);
        if (!suffix)
            return std::nullopt;
        return ByteRange{std::nullopt, *suffix};
    }
    const auto first = number(before);
    if (!first)
        return std::nullopt;
    if (after.empty())
        return ByteRange{first, kLargest};
    const auto last = number(after);
    // A last byte before the first makes the header invalid, and so ignored.
    if (!last || *last < *first)
        return std::nullopt;
    return ByteRange{first, *last};
}

} // namespace

std::optional<ByteRange> parseRange(std::string_view value) {
    const auto equals = value.find('=');
    if (equals == std::string_view::npos || !equalsIgnoringCase(value.substr(0, equals), "bytes"))
        return std::nullopt;
    auto set = value.substr(equals + 1);

    // A comma-separated list; empty elements (",," or a trailing comma) count for nothing.
    std::optional<std::string_view> only;
    while (true) {
        const auto comma = set.find(',');
        // Without a comma the position is npos, and substr takes all that is left.
        const auto element = trimOws(set.substr(0, comma));
        if (!element.empty()) {
            if (only)
                return std::nullopt; // several ranges
            only = element;
        }
        if (comma == std::string_view::npos)
            break;
        set.remove_prefix(comma + 1);
    }
    if (!only)
        return std::nullopt;
    return oneRange(*only);
}

RangeAnswer fitRange(const ByteRange& range, std::uint64_t length) {
    using Kind = RangeAnswer::Kind;
    if (!range.first) {
        if (range.last == 0)
            return {Kind::Unsatisfiable};
        if (length == 0)
            return {Kind::Whole};
        const auto size = std::min(range.last, length);
        // The last 500 bytes of 1200 start at 700. The size was cut to the length, so the
        // subtraction cannot wrap.
        return {Kind::Part, length - size, size};
    }
    if (*range.first >= length)
        return {Kind::Unsatisfiable};
    // The length is at least 1 here, as it exceeds the first offset. For "500-" and 1200 bytes,
    // last becomes 1199 and the size 700.
    const auto last = std::min(range.last, length - 1);
    return {Kind::Part, *range.first, last - *range.first + 1};
}

} // namespace vantorix::server
