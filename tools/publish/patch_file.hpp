// One patch: the zstd frame that turns an earlier content of a file into its new one, made with
// the earlier content as the frame's prefix, long-distance matching, and a window that covers
// the earlier content, so that a change anywhere in a data pack of gigabytes costs about its
// own size.
#pragma once

#include "platform/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace vantorix::publish {

struct MadePatch {
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t targetSize = 0; // of the content it makes, as its frame declares
};

// The compression level of patches: zstd's default, the one `zstd --patch-from` uses.
inline constexpr int patchLevel = 3;

// Writes the patch from `from` to the open file `to` (named `toShown` in errors) as
// `destination` (under a hidden name until whole), and returns its size and digest, and the
// size of `to` as it was read. Nothing, and nothing written, when it would not be smaller than
// `limit` bytes. A stop request ends it with a cancelled error.
std::expected<std::optional<MadePatch>, platform::Error>
makePatch(const std::filesystem::path& from, int to, const std::filesystem::path& toShown,
          const std::filesystem::path& destination, std::uint64_t limit, std::stop_token stop);

} // namespace vantorix::publish
