// Game file contents for the publisher's tests, and their digests.
#pragma once

#include "release/digest.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantorix::test {

inline std::string digestOf(const std::string& bytes) {
    release::Sha256 sha;
    sha.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return sha.finish();
}

// Bytes that differ from offset to offset and from seed to seed, so that a part sent twice,
// out of order or cut short shows in the digest.
inline std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2166136261u ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 16777619u + static_cast<std::uint32_t>(i >> 12);
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

} // namespace vantorix::test
