// The patch index that a publisher may put beside version.json: for a large file whose content
// changed, patches that turn one earlier content into the manifest's. Launchers that know
// nothing of it still update, from whole files. Reading it is pure, so that tests and the
// fuzzer call it on bytes.
#pragma once

#include "release/error.hpp"
#include "release/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::release {

// Where the index lies, relative to the update server's base URL. Its leading "." keeps it
// apart from every game file: game paths refuse names that begin with one.
inline constexpr std::string_view patchFolder = ".patches";
inline constexpr std::string_view patchIndexName = ".patches/index.json";

struct PatchEntry {
    std::string from; // the digest of the content the patch starts from
    std::string to;   // the digest of the content it makes: the manifest's
    std::string url;  // relative to the base URL: ".patches/<from>-<to>.zst"
    std::uint64_t size = 0;
    std::string sha256; // of the patch file itself
    // The size of the content it makes. Publishers before this field left it out.
    std::optional<std::uint64_t> targetSize;

    bool operator==(const PatchEntry&) const = default;
};

struct PatchIndex {
    std::string version;
    // Manifest path -> its patches, one per earlier content.
    std::map<std::string, std::vector<PatchEntry>> files;

    // The patch of `path` that starts from content `from`; null when there is none.
    const PatchEntry* find(const std::string& path, std::string_view from) const;

    bool operator==(const PatchIndex&) const = default;
};

// A patch larger than this is never taken: a patch is kept only when smaller than half its
// file, and no file the launcher patches is larger than this.
inline constexpr std::uint64_t maxPatchedSize = std::uint64_t{1} << 31;
// Files smaller than this are never patched: the publisher makes no patch for them, and the
// launcher never asks for one.
inline constexpr std::uint64_t minPatchedSize = std::uint64_t{1} << 20;

// Beyond what any real index holds within the size it is fetched with (patchIndexLimits):
// every patch takes three digests, and every path at least one patch. The reader refuses an
// index past one of them as soon as it gets there.
inline constexpr std::size_t maxIndexPaths = 8192;
inline constexpr std::size_t maxIndexPatches = 8192;
inline constexpr std::size_t maxIndexDepth = 8; // containers inside one another

// Reads an index and checks it against the manifest it came with. Refused as a whole, with one
// line saying why, when it is not JSON, is made for another version, names a path that the
// manifest does not list, leads to another digest than the manifest's, or holds anything else
// out of shape: one wrong entry makes every other one doubtful too. Members it does not know
// are passed over, so that later publishers may add some; a name given twice counts with its
// last value. With several faults the refusal names the first of: no version, another version,
// no "files" object, then the paths' in byte order.
// Memory: the entries it keeps, and no tree of the document; past maxIndexPaths or
// maxIndexPatches or maxIndexDepth it stops reading and refuses the index.
// Kinds: tooLarge past one of those limits; notForManifest for another version, a path the
// manifest does not list or a patch to another digest; malformed for everything else, a
// document that is not JSON included.
std::expected<PatchIndex, Error> parsePatchIndex(std::string_view text, const Manifest& manifest);

// Whether `url` may name a patch: a relative path under ".patches/" of plain names
// (A-Z a-z 0-9 _ - .), none of them "." or "..", or a patch stored by its digest,
// "objects/" + its first two hex digits + "/" + its 64 lower-case hex digits.
bool validPatchUrl(std::string_view url);

} // namespace vantorix::release
