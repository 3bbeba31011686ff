// The update manifest: the version name of a game release and, for every game file, the
// SHA-256 of its contents. Reading it is pure (bytes in, record out), so that tests and the
// fuzzer call it directly.
#pragma once

#include "release/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vantorix::release {

struct Manifest {
    Manifest() = default;
    Manifest(std::string version, std::map<std::string, std::string> files)
        : version(std::move(version)), files(std::move(files)) {}

    // Any text; compared only for equality with the live folder's ".version" marker.
    std::string version;
    // A game-file path beginning with "/" -> the lower-case hex SHA-256 of that file. Ordered
    // by byte value, which is the order change detection visits the files in.
    std::map<std::string, std::string> files;
    // Where the release keeps every file once under its digest, relative to the update
    // server's base URL and ending in "/" ("objects/"): the file of digest D is then fetched
    // from OBJECTS + D[0..2] + "/" + D. Empty for a release published by path, whose files are
    // fetched under their own paths.
    std::string objects;

    bool operator==(const Manifest&) const = default;
};

// Name every refused entry in the refusal.
inline constexpr std::size_t allRefusals = std::numeric_limits<std::size_t>::max();

// Reads a manifest document and checks every entry; refuses it when anything is wrong:
// - the body must be one JSON object, strict JSON in UTF-8 with nothing after it;
// - "version" must be a string, "files" an object whose values are all strings;
// - "objects", when present, must be a string that validObjectFolder accepts;
//   other members are ignored;
// - an object anywhere in the document that repeats a member name makes it invalid, so that
//   no reader can take a different entry than this one does;
// - every entry of "files" must pass validEntry: one bad entry voids the whole manifest.
// A document that parses is read to its end even once it is known to be refused, so that the
// refusal names every entry at fault, or the first `namedRefusals` of them by name and counts
// the rest. Memory: the manifest's own entries, about two and a half times the document's size
// for short paths, and no tree of the document.
// A refusal's description is one or more lines, separated by "\n" with none after the last:
// - refusedEntries: one "refused entry <path>: <digest>" line per entry of "files" that breaks
//   the entry rules or is not a string (both quoted as quoted.hpp says), up to the number asked
//   for and then one "and N more refused entries" line;
// - notJson: "version.json is not valid JSON at byte offset N: <the parser's message>", N
//   counted from 0;
// - malformed: when no entry is to blame, one line on the shape of the document.
std::expected<Manifest, Error> parseManifest(std::string_view body,
                                             std::size_t namedRefusals = allRefusals);
// The same from a stream, read once to its end: a caller whose stream lets go of what has
// been read never holds the whole document and the whole manifest at once.
std::expected<Manifest, Error> parseManifest(std::istream& body,
                                             std::size_t namedRefusals = allRefusals);

// The entry rules, ASCII only:
// 1. the path has no ".." anywhere;
// 2. the path has no "/." anywhere, so no component begins with ".";
// 3. the path is "/", one of A-Z a-z 0-9 _ -, then any number of A-Z a-z 0-9 _ . / -;
// 4. the digest is exactly 64 characters;
// 5. the digest is hexadecimal: 0-9, a-f, A-F. (Upper case passes here but never matches a
//    computed digest, which is lower case.)
bool validEntry(std::string_view path, std::string_view digest);

// Whether `folder` may name where a release keeps its objects: a relative folder of the entry
// rules' characters, "objects/" say. No "/" first, none twice in a row, no "..", no component
// that begins with ".", and a "/" at the end.
bool validObjectFolder(std::string_view folder);

// The path, relative to the base URL, of the object of `digest` under `folder`.
std::string objectPath(std::string_view folder, std::string_view digest);

} // namespace vantorix::release
