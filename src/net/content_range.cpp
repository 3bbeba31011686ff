/*
 * Parses by consuming a string_view from the front: number and take each remove what they matched,
 * and parseContentRange chains them in the order of the header's grammar. A mismatch at any step
 * gives nothing, and so does text left over at the end. The result then goes to continues, which
 * compares it with the bytes already held.
 */
#include "net/content_range.hpp"

#include <cctype>
#include <limits>

namespace vantorix::net {
namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Takes the decimal number at the front of `text`; nothing without a digit or when it does
// not fit.
std::optional<std::uint64_t> number(std::string_view& text) {
    std::uint64_t value = 0;
    std::size_t used = 0;
    for (; used < text.size() && text[used] >= '0' && text[used] <= '9'; ++used) {
        const auto digit = static_cast<std::uint64_t>(text[used] - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. After
        // 1844674407370955161 a digit 5 still fits, giving the 64-bit maximum, while a digit 6 is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (used == 0)
        return std::nullopt;
    text.remove_prefix(used);
    return value;
}

// Leaves the text untouched on a mismatch, so the caller can try another form at the same place.
bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

} // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    // The unit is a token, compared without regard to case.
    constexpr std::string_view unit = "bytes ";
    // The loop below indexes value by the unit's length, so a shorter value must be turned away
    // first.
    if (value.size() < unit.size())
        return std::nullopt;
    for (std::size_t i = 0; i < unit.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != unit[i])
            return std::nullopt;
    value.remove_prefix(unit.size());

    ContentRange range;
    if (take(value, '*')) {
        range.satisfied = false;
        if (!take(value, '/'))
            return std::nullopt;
        range.length = number(value);
        if (!range.length || !value.empty())
            return std::nullopt;
        return range;
    }
    const auto first = number(value);
    if (!first || !take(value, '-'))
        return std::nullopt;
    const auto last = number(value);
    if (!last || !take(value, '/') || *first > *last)
        return std::nullopt;
    range.first = *first;
    range.last = *last;
    if (!take(value, '*')) {
        // LAST is inclusive: 0-99/100 passes, 0-100/100 does not.
        range.length = number(value);
        if (!range.length || *last >= *range.length)
            return std::nullopt;
    }
    if (!value.empty())
        return std::nullopt;
    return range;
}

// With 500 bytes held, 500-999/1000 continues them, but 500-899/1000 stops short of the end. In a
// parsed range with a length, last is below it, so last + 1 cannot wrap.
bool continues(const ContentRange& range, std::uint64_t held) {
    return range.satisfied && range.first == held && range.length &&
           range.last + 1 == *range.length;
}

} // namespace vantorix::net
