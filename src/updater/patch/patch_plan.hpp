// Which changed files an update makes from a patch rather than fetching them whole.
#pragma once

#include "net/connection_share.hpp"
#include "release/manifest.hpp"
#include "release/patch_index.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>

namespace vantorix::updater {

// A patch to fetch for one file, and the file whose content it starts from: the live one, or
// the shipped copy's when the live folder has none.

struct PlannedPatch {
    release::PatchEntry entry;
    std::filesystem::path base;
};
using PatchPlan = std::map<std::string, PlannedPatch>; // manifest path ->

// Where one changed file's content is now, as change detection found it, and its digest.
struct CurrentFile {
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string digest;
};

// Pure: the patches of `index` that start from the current content of a changed file.
PatchPlan choosePatches(const release::PatchIndex& index,
                        const std::map<std::string, CurrentFile>& current);

// The plan for the changed files in `current` (manifest path -> its content now). Asks the
// server for its index only when some of them is large enough to have a patch. An index that
// cannot be fetched, is longer than patchIndexLimits allows (as decoded), or is refused is
// ignored as a whole, with one log line: the update then fetches whole files, as it would from
// a server without patches.
PatchPlan planPatches(const std::string& source, const release::Manifest& manifest,
                      const std::map<std::string, CurrentFile>& current, std::stop_token stop,
                      const net::ConnectionShare* connections = nullptr);

} // namespace vantorix::updater
