// One patch: the zstd frame that turns an earlier content of a file into its new one, made with
// the earlier content as the frame's prefix, long-distance matching, and a window that covers
// the earlier content, so that a change anywhere in a data pack of gigabytes costs about its
// own size.
#pragma once

#include "publish/destination.hpp"
#include "publish/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vantorix::publish {

struct MadePatch {
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t targetSize = 0; // of the content it makes, as its frame declares
};

// The compression level of patches: zstd's default, the one `zstd --patch-from` uses.
inline constexpr int patchLevel = 3;

// Stores the patch from `from` to the open file `to` (named `toShown` in errors) as `relative`
// in `destination` (named `shown` in errors; whole or not at all), and returns its size and
// digest, and the size of `to` as it was read. Nothing, and nothing stored, when it would not
// be smaller than `limit` bytes. A stop request ends it with an interrupted error.
Result<std::optional<MadePatch>> makePatch(const std::filesystem::path& from, int to,
                                           const std::filesystem::path& toShown,
                                           Destination& destination, std::string_view relative,
                                           const std::filesystem::path& shown, std::uint64_t limit,
                                           std::stop_token stop);

} // namespace vantorix::publish
