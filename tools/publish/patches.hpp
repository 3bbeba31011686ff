// The patches of a folder destination: before a new version overwrites the files in OUT_DIR,
// each large file that changed gets a patch from its published content (and from the content
// of a few versions before, with --patch-history) to its new one, listed in an index beside
// version.json. Launchers that know nothing of it still update from whole files.
#pragma once

#include "publish/destination.hpp"
#include "publish/error.hpp"
#include "publish/scan.hpp"
#include "release/patch_index.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::publish {

// The large files of a published version, kept in the index for the runs that follow: their
// patches start from these contents too when the history is longer than one version.
struct EarlierVersion {
    std::string version;
    std::map<std::string, std::string> files; // manifest path -> digest

    bool operator==(const EarlierVersion&) const = default;
};

struct PatchRun {
    std::filesystem::path out; // the published folder the patches start from
    std::size_t history = 0;   // versions to patch from; 0: no patches
    release::PatchIndex index;
    // The versions before the previous one to patch from next time, newest first.
    std::vector<EarlierVersion> earlier;
};

// Where earlier contents are kept for a history of more than one version: hard links to the
// files as they were published, named by digest.
inline constexpr std::string_view baseFolder = ".patches/bases";

// Makes the patches into `destination`'s .patches, before any game file there is replaced,
// from the published files in `out` (Destination::publishedFolder): for each
// file of `files` of at least 1 MiB (and at most updater::maxPatchedSize) whose content differs
// from one of the last `history` published versions, a patch from that content, kept only when
// it is smaller than half the new file. The earlier content must still have its published
// digest; a file that an interrupted run already replaced gets no patch from it. Nothing is
// made on a first publish, when the published version.json cannot be read, or with a history
// of 0. A stop request ends it with a cancelled error.
// With `asObjects` the published contents are read from the object folder (a release published
// as objects has nothing at the paths), earlier contents need no copies kept beside them, and
// each patch is stored as an object named by its own digest, which the index gives as its URL.
Result<PatchRun> makePatches(Destination& destination, const std::filesystem::path& out,
                             const std::vector<GameFile>& files, const std::string& version,
                             std::size_t history, std::stop_token stop, bool asObjects = false);

// The index as written: keys in byte order at every level, two-space indent, a final line end.
std::string patchIndexText(const release::PatchIndex& index,
                           const std::vector<EarlierVersion>& earlier);
// The earlier versions of an index written before; none when the text is not one.
std::vector<EarlierVersion> earlierOf(std::string_view indexText);

// Stores the index, before version.json; with no patch to list, removes any index of an
// earlier version instead.
Result<void> storePatchIndex(Destination& destination, const PatchRun& run);

// After version.json: removes the patches the index no longer lists and the earlier contents
// no later run needs. Warns on standard error of what could not be removed.
void prunePatches(Destination& destination, const PatchRun& run);

} // namespace vantorix::publish
