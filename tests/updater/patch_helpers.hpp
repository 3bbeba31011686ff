// Data packs and their next versions for the tests of patches, published with the real
// vantorix-publish (VANTORIX_PUBLISH) so that the launcher meets the patches studios make.
#pragma once

#include "nginx.hpp"
#include "update_helpers.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorix::test {

// `size` bytes that compress to nothing, the same for the same seed.
inline std::string packBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
    }
    return bytes;
}

// `pack` with `runs` stretches of 4 KiB replaced by other bytes at scattered places: what an
// update of a few assets inside a pack does.
inline std::string changedPack(std::string pack, int runs, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::string fresh = packBytes(4096, seed + 1);
    for (int i = 0; i < runs; ++i) {
        const std::size_t at = random() % (pack.size() - fresh.size());
        pack.replace(at, fresh.size(), fresh);
    }
    return pack;
}

// Publishes `tree` as `version` into `out` (made when missing), from a game folder of its own
// under `work`.
inline void publishTree(const std::filesystem::path& work, const std::filesystem::path& out,
                        const std::string& version, const Tree& tree,
                        std::vector<std::string> extra = {}) {
    const auto game = work / ("game-" + version);
    std::filesystem::remove_all(game);
    plant(game, tree);
    std::vector<std::string> argv{VANTORIX_PUBLISH, game.string(), out.string(), "--version",
                                  version};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (runProgram(argv) != 0)
        throw std::runtime_error("vantorix-publish failed for version " + version);
}

} // namespace vantorix::test
