// Pure steps of answering a Range header: reading its value, then fitting the range to a
// file's length. Free of I/O, so tests and the fuzzer call them on bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorix::server {

// One byte range as the client asks for it, before the file's length is known.
struct ByteRange {
    // "first-last" and "first-": the first byte's offset. Nothing for "-suffix".
    std::optional<std::uint64_t> first;
    // The last byte's offset, inclusive (the largest value for "first-"); for "-suffix", the
    // number of bytes at the end of the file. Numbers too large to hold become the largest.
    std::uint64_t last = 0;

    bool operator==(const ByteRange&) const = default;
};

// The single range of a Range header's value ("bytes=0-1023", "bytes=500-", "bytes=-500").
// Nothing when the value is malformed, names another unit, or holds several ranges: the
// server then sends the whole file, which a client must accept in any of these cases.
std::optional<ByteRange> parseRange(std::string_view value);

// What to send of a file of `length` bytes for a range.
struct RangeAnswer {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0; // for a part: its first byte, and how many bytes
    std::uint64_t size = 0;

    bool operator==(const RangeAnswer&) const = default;
};

// A last byte beyond the end is the end; a suffix longer than the file is the whole file (still
// a part). A range that starts at or past the end, or an empty suffix, cannot be satisfied. A
// suffix of an empty file is the whole (empty) file, as no part of it can be named.
RangeAnswer fitRange(const ByteRange& range, std::uint64_t length);

} // namespace vantorix::server
