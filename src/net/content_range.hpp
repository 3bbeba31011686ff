// The Content-Range header of an answer to a range request, read strictly, so that a resumed
// download appends only bytes that the server says continue the ones already held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorix::net {

// "bytes FIRST-LAST/LENGTH", "bytes FIRST-LAST/*" or "bytes */LENGTH" (a range that could not
// be served, with a 416).
struct ContentRange {
    bool satisfied = true; // false for "bytes */LENGTH"
    std::uint64_t first = 0;
    std::uint64_t last = 0;              // inclusive
    std::optional<std::uint64_t> length; // the whole file's; nothing for "*"
};

// The header's value, with blanks around it allowed; nothing unless it is one of the forms
// above, in decimal digits that fit, with FIRST <= LAST < LENGTH.
std::optional<ContentRange> parseContentRange(std::string_view value);

// Whether `range` carries the rest of a file of which the first `held` bytes are on disk: from
// byte `held` to the last byte of a known length.
bool continues(const ContentRange& range, std::uint64_t held);

} // namespace vantorix::net
