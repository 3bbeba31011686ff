// Turning an earlier content of a file into the new one with a patch (a zstd frame made with
// the earlier content as its prefix). Memory stays small whatever the file's size: the earlier
// file is mapped, not read in; the new one is written through a mapping of itself, which the
// decoder also reads back for matches, so it keeps no window of its own.
#pragma once

#include "platform/error.hpp"
#include "updater/disk_budget.hpp"

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace vantorix::updater {

// Applies the patch file `patch` to `base` and writes the result as the new file `target`,
// hashing it as it is written; returns its SHA-256. The patch's frame must declare its content
// size, and a window no larger than the earlier and the new content together need (at most
// maxPatchedSize). Every byte of the target is claimed from `budget` before it is written. A
// stop request ends it with cancelled(). On failure the target may be left for the caller to
// remove; `base` is never written.
std::expected<std::string, platform::Error> applyPatch(const std::filesystem::path& base,
                                                       const std::filesystem::path& patch,
                                                       const std::filesystem::path& target,
                                                       DiskBudget& budget, std::stop_token stop);

} // namespace vantorix::updater
