// The object layout of a release: every game file (and every patch) stored once under its
// SHA-256, "objects/ab/ab12...", so that a CDN may keep it for good, and a small history beside
// version.json of what each release published this way referenced, which pruning reads.
#pragma once

#include "publish/error.hpp"
#include "publish/scan.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::publish {

// How the game files of a release are stored: at their paths (as launchers before the object
// layout read them), by digest, or both ways.
enum class Layout { paths, objects, both };

inline bool storesPaths(Layout layout) {
    return layout != Layout::objects;
}
inline bool storesObjects(Layout layout) {
    return layout != Layout::paths;
}

// The folder of the objects, relative to version.json: the manifest's "objects" member.
inline constexpr std::string_view objectFolder = "objects/";

// An object never changes once stored under its name, so any cache may keep it for a year.
inline constexpr std::string_view objectCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view objectContentType = "application/octet-stream";

// "objects/ab/ab12...": where the content with this (lower-case hex) digest is stored.
std::string objectPath(std::string_view digest);

// The digest an object path names, when `relative` is exactly one ("objects/ab/" and 64
// lower-case hex digits that begin with those two).
std::optional<std::string> objectDigest(std::string_view relative);

// Positions in `files` (whose digests are `digests`) of the contents to store: the first file
// of each digest that `stored` (object path -> size) does not hold with the file's size.
std::vector<std::size_t> missingObjects(const std::vector<GameFile>& files,
                                        const std::vector<std::string>& digests,
                                        const std::map<std::string, std::uint64_t>& stored);

// The history of the releases published with objects, oldest first, hidden from launchers by
// its leading ".". Publishing appends to it; pruning keeps what its last releases reference.
inline constexpr std::string_view historyName = ".releases.json";

struct ReleaseRecord {
    std::string version;
    std::set<std::string> objects; // digests

    bool operator==(const ReleaseRecord&) const = default;
};

// {"releases": [{"objects": [...], "version": "1"}, {"added": [...], "removed": [...],
// "version": "2"}, ...]}, keys in byte order, a final line end: the first release with all its
// digests, each later one with what changed since the one before, so that the history grows
// with the changes rather than with the game.
std::string historyText(const std::vector<ReleaseRecord>& releases);

// The releases of a stored history; nothing when the text is not one (a digest that is not 64
// lower-case hex digits, a change to no release, or one that removes a digest not there or adds
// one already there, included). Any release may name all its digests.
std::optional<std::vector<ReleaseRecord>> parseHistory(std::string_view text);

// What pruning must keep: every digest of the last `keep` releases of `history`, and never
// fewer than the last two, with `current` (what the published version.json and its patch index
// reference) on top, whatever the history says.
std::set<std::string> digestsToKeep(const std::vector<ReleaseRecord>& history, std::size_t keep,
                                    const std::set<std::string>& current);

} // namespace vantorix::publish
