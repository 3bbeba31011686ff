// Turning an earlier content of a file into the new one with a patch (a zstd frame made with
// the earlier content as its prefix). Memory stays small whatever the file's size: the earlier
// file is mapped, not read in; the new one is written through a mapping of itself, which the
// decoder also reads back for matches, so it keeps no window of its own.
#pragma once

#include "updater/fetch/errors.hpp"
#include "updater/fetch/disk_budget.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace vantorix::updater {

// What a patch's frame header says about the content it makes.
struct PatchFrame {
    std::uint64_t size = 0; // of the new content
    int windowLog = 0;      // how far back its matches reach, as a power of two
};

// Reads the header of the patch file `patch` for the earlier content `base`: cheap, and done
// before anything is claimed or written. The frame must declare its content size: exactly
// `targetSize` when the index gives one, else at most maxPatchedSize, since an index from an
// earlier publisher says nothing of it. Its window must be no larger than the earlier and the
// new content together need.
std::expected<PatchFrame, Error> readPatchFrame(const std::filesystem::path& base,
                                                const std::filesystem::path& patch,
                                                std::optional<std::uint64_t> targetSize);

// Applies the patch file `patch`, whose header is `frame`, to `base` and writes the result as
// the new file `target`, hashing it as it is written; returns its SHA-256. Writes frame.size
// bytes, which the caller has claimed from its budget, and never more: the decoder writes into
// a mapping of exactly that size. Touches no state of the caller, so it
// may run on any thread. A stop request ends it promptly with cancelled(). On failure the
// target may be left for the caller to remove; `base` is never written.
std::expected<std::string, Error> applyPatch(const std::filesystem::path& base,
                                             const std::filesystem::path& patch,
                                             const std::filesystem::path& target,
                                             const PatchFrame& frame, std::stop_token stop);

// Both steps at once, with frame.size claimed from `budget` first, on the caller's thread.
std::expected<std::string, Error> applyPatch(const std::filesystem::path& base,
                                             const std::filesystem::path& patch,
                                             const std::filesystem::path& target,
                                             std::optional<std::uint64_t> targetSize,
                                             DiskBudget& budget, std::stop_token stop);

} // namespace vantorix::updater
