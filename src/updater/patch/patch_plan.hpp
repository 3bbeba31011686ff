// Which changed files an update makes from a patch rather than fetching them whole.
#pragma once

#include "net/connection_share.hpp"
#include "release/manifest.hpp"
#include "release/patch_index.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::updater {

// A patch to fetch for one file, and the file whose content it starts from: the live one, or
// the shipped copy's when the live folder has none.
class net::ConnectionShare;

struct PlannedPatch {
    release::PatchEntry entry;
    std::filesystem::path base;
};
using PatchPlan = std::map<std::string, PlannedPatch>; // manifest path ->


// Where one changed file's content is now, and its digest when change detection recorded one.
struct CurrentFile {
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::optional<std::string> digest;
};

// Pure: the patches of `index` that start from the current content of a changed file.
PatchPlan
choosePatches(const release::PatchIndex& index, const std::vector<std::string>& changed,
              const std::function<std::optional<CurrentFile>(const std::string&)>& current);

// The plan for an update. Asks the server for its index only when some changed file is large
// enough to have a patch and its digest is on record from change detection (a file whose
// record no longer matches is fetched whole rather than hashed again here). An index that
// cannot be fetched, is longer than patchIndexLimits allows (as decoded), or is refused is
// ignored as a whole, with one log line: the update then fetches whole files, as it would from
// a server without patches.
PatchPlan planPatches(const std::string& source, const release::Manifest& manifest,
                      const std::vector<std::string>& changed, const std::filesystem::path& live,
                      const std::filesystem::path& bundled,
                      const std::filesystem::path& digestRecord, std::stop_token stop,
                      const net::ConnectionShare* connections = nullptr);

} // namespace vantorix::updater
