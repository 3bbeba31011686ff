// Pseudo-random file contents for the benchmarks' generated games: xorshift64, fast, and the
// same bytes every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct Noise {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    void fill(std::vector<std::byte>& bytes) {
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t word = next();
            std::memcpy(bytes.data() + i, &word, 8);
        }
    }
};
