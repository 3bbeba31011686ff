/*
 * Parses the JSON index of patches and answers lookups in it. parsePatchIndex accepts the text
 * whole or not at all: the first rule broken ends it with an error text, so no half-read index
 * gets out. readEntry checks what an entry can show by itself (digests, URL, size), and the parser
 * then checks what needs the manifest: the version, the paths and the digest each patch leads to.
 * PatchIndex::find relies on those checks and picks an entry by path and starting digest alone.
 */
#include "updater/patch_index.hpp"

#include "updater/quoted.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantorix::updater {
namespace {

using Json = nlohmann::json;

// Judges one segment of a URL path. Dots are allowed inside a name, so "." and ".." have to be
// refused by name, and all_of holds for an empty string, so that is refused first too. A percent
// sign or a backslash is not in the list, which rules out escaped characters.
bool plainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

// The pointer reaches into `object` and lasts no longer than the parsed document; null means the
// name is missing.
const Json* member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::expected<PatchEntry, std::string> readEntry(const Json& entry) {
    if (!entry.is_object())
        return std::unexpected("an entry is not an object");
    PatchEntry patch;
    // The three digests share one check, each stored through the pointer paired with its name.
    for (const auto& [name, field] :
         {std::pair{"from", &patch.from}, {"to", &patch.to}, {"sha256", &patch.sha256}}) {
        const Json* value = member(entry, name);
        if (!value || !value->is_string() || !validDigest(value->get_ref<const std::string&>()))
            return std::unexpected(std::string("an entry's \"") + name + "\" is not a digest");
        *field = value->get<std::string>();
    }
    const Json* url = member(entry, "url");
    // The type test must come before get_ref, which throws when the value is not a string.
    if (!url || !url->is_string() || !validPatchUrl(url->get_ref<const std::string&>()))
        return std::unexpected("an entry's \"url\" is not a patch under " +
                               std::string(patchFolder));
    patch.url = url->get<std::string>();
    const Json* size = member(entry, "size");
    // A negative number is held as signed and 1.0 as floating point, so both fail the first test
    // and get() never converts. What passes is 1 to maxPatchedSize, both included.
    if (!size || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0 ||
        size->get<std::uint64_t>() > maxPatchedSize)
        return std::unexpected("an entry's \"size\" is out of range");
    patch.size = size->get<std::uint64_t>();
    if (patch.from == patch.to)
        return std::unexpected("an entry leads from a digest to itself");
    return patch;
}

} // namespace

// The pointer belongs to the index and is good only while `files` stays unchanged. Should two
// entries share a `from`, which the parser permits, the first listed wins.
const PatchEntry* PatchIndex::find(const std::string& path, std::string_view from) const {
    const auto found = files.find(path);
    if (found == files.end())
        return nullptr;
    for (const PatchEntry& entry : found->second)
        if (entry.from == from)
            return &entry;
    return nullptr;
}

// Digests are compared as text, so only lower case is taken: the same digest in capitals would
// never match.
bool validDigest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool validPatchUrl(std::string_view url) {
    const std::string prefix = std::string(patchFolder) + "/";
    if (!url.starts_with(prefix) || url.size() == prefix.size())
        return false;
    std::string_view rest = url.substr(prefix.size());
    // Goes segment by segment: "a/b.zst" is judged as "a", then "b.zst". A doubled or trailing
    // slash leaves an empty segment, which plainName refuses. Without a slash, substr(0, npos) is
    // the whole rest.
    while (true) {
        const auto slash = rest.find('/');
        if (!plainName(rest.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest = rest.substr(slash + 1);
    }
}

std::expected<PatchIndex, std::string> parsePatchIndex(std::string_view text,
                                                       const Manifest& manifest) {
    // With exceptions turned off, malformed text comes back as a discarded value.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected("not a JSON object");
    const Json* version = member(document, "version");
    if (!version || !version->is_string())
        return std::unexpected("no \"version\"");
    if (version->get_ref<const std::string&>() != manifest.version)
        return std::unexpected("made for version " +
                               quoted(version->get_ref<const std::string&>(), true) + ", not " +
                               quoted(manifest.version, true));
    const Json* files = member(document, "files");
    if (!files || !files->is_object())
        return std::unexpected("no \"files\" object");

    PatchIndex index{manifest.version, {}};
    for (const auto& [path, entries] : files->items()) {
        const auto listed = manifest.files.find(path);
        if (listed == manifest.files.end())
            return std::unexpected("names a path the manifest does not list: " +
                                   quoted(path, true));
        if (!entries.is_array())
            return std::unexpected("the patches of " + quoted(path, true) + " are not a list");
        auto& patches = index.files[path];
        for (const Json& entry : entries) {
            auto patch = readEntry(entry);
            if (!patch)
                return std::unexpected(patch.error() + " (" + quoted(path, true) + ")");
            // Since every kept patch ends at the manifest's digest, find() need not look at `to`.
            if (patch->to != listed->second)
                return std::unexpected("a patch of " + quoted(path, true) +
                                       " leads to another digest than the manifest's");
            patches.push_back(std::move(*patch));
        }
    }
    return index;
}

} // namespace vantorix::updater
