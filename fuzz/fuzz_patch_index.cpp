// Feeds raw bytes to the patch index reader, against a fixed manifest. Its answer, index or
// refusal (its kind and its words), must be the one a reader of the whole document tree gives
// (written out below the plain way), unless it stopped at one of its limits; what it accepts must
// hold only patches a launcher may fetch, checked here independently of its own rules, and must
// read back the same after being written out again.
#include "release/digest.hpp"
#include "release/patch_index.hpp"
#include "release/quoted.hpp"

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using vantorix::release::Error;
using vantorix::release::Manifest;
using vantorix::release::PatchEntry;
using vantorix::release::PatchIndex;
using vantorix::release::quoted;
using Json = nlohmann::json;

namespace {

// An input is accepted only if it says version "2" and each of its patches leads to the digest
// listed here for that path, 64 times a or 64 times b. A seed input has to use these exact values
// to get past the refusals.
const Manifest manifest{
    "2", {{"/data/a.bin", std::string(64, 'a')}, {"/data/pack.bin", std::string(64, 'b')}}};

// Stricter than a plain hex test: a digest with A to F fails, so an accepted index holds one
// spelling per digest.
bool lowerHex(const std::string& text) {
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The prefix ".patches/" is 9 characters, so a size of 9 means that nothing follows it.
bool patchUrl(const std::string& url) {
    if (url.rfind(".patches/", 0) != 0 || url.size() == 9 || url.back() == '/')
        return false;
    // Starting at 9 keeps url[i - 1] valid and lets the first step see the prefix's own slash:
    // ".patches//a" fails at i = 9.
    for (std::size_t i = 9; i < url.size(); ++i) {
        const char c = url[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/';
        if (!allowed || (c == '/' && url[i - 1] == '/'))
            return false;
    }
    // The added slash lets the same two searches catch a last component too: ".patches/a/.."
    // becomes ".patches/a/../". A name that merely contains dots, such as "a..b", still passes.
    const std::string wrapped = url + "/";
    return wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos;
}

// Takes the null that member gives for an absent name and answers false. The type test comes
// before get, so -1, 5.0 and "5" are refused rather than converted.
bool inRange(const Json* size) {
    return size && size->is_number_unsigned() && size->get<std::uint64_t>() > 0 &&
           size->get<std::uint64_t>() <= vantorix::release::maxPatchedSize;
}

Error malformed(std::string description) {
    return {Error::Kind::malformed, std::move(description)};
}

Error notForManifest(std::string description) {
    return {Error::Kind::notForManifest, std::move(description)};
}

// The rules read off the whole document tree.
std::expected<PatchIndex, Error> byTree(std::string_view text) {
    // The pointer leads into the parsed document and is good only while that document lives, here
    // until byTree returns.
    const auto member = [](const Json& object, const char* name) -> const Json* {
        const auto found = object.find(name);
        return found == object.end() ? nullptr : &*found;
    };
    // The false turns exceptions off, so broken text comes back as a discarded value. The whole
    // text is parsed before any rule is applied, so a syntax error at the very end outranks a
    // wrong version at the start.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected(malformed("not a JSON object"));
    const Json* version = member(document, "version");
    if (!version || !version->is_string())
        return std::unexpected(malformed("no \"version\""));
    // Judged before "files" is looked at: an index for another version is refused as
    // notForManifest even when its "files" is missing or broken.
    if (version->get<std::string>() != manifest.version)
        return std::unexpected(notForManifest("made for version " +
                                              quoted(version->get<std::string>(), true) + ", not " +
                                              quoted(manifest.version, true)));
    const Json* files = member(document, "files");
    if (!files || !files->is_object())
        return std::unexpected(malformed("no \"files\" object"));
    PatchIndex index{manifest.version, {}};
    // The tree keeps object keys sorted and one value per key, the last one given. With several
    // bad paths, the refusal is therefore about the first in key order, not the first in the text.
    for (const auto& [path, entries] : files->items()) {
        // An unlisted path is refused before its value's type matters, so "/x": 5 is
        // notForManifest, not malformed.
        const auto listed = manifest.files.find(path);
        if (listed == manifest.files.end())
            return std::unexpected(
                notForManifest("names a path the manifest does not list: " + quoted(path, true)));
        if (!entries.is_array())
            return std::unexpected(
                malformed("the patches of " + quoted(path, true) + " are not a list"));
        const std::string where = " (" + quoted(path, true) + ")";
        // Creates the path's list even if no entry follows, so a path with [] stays in the index
        // with no patches.
        auto& patches = index.files[path];
        for (const Json& entry : entries) {
            if (!entry.is_object())
                return std::unexpected(malformed("an entry is not an object" + where));
            PatchEntry patch;
            // The order of the names decides which refusal an entry with several bad digests gets:
            // "from", then "to", then "sha256".
            for (const auto& [name, field] :
                 {std::pair{"from", &patch.from}, {"to", &patch.to}, {"sha256", &patch.sha256}}) {
                const Json* value = member(entry, name);
                if (!value || !value->is_string() ||
                    !vantorix::release::isDigestText(value->get<std::string>()))
                    return std::unexpected(malformed(std::string("an entry's \"") + name +
                                                     "\" is not a digest" + where));
                *field = value->get<std::string>();
            }
            const Json* url = member(entry, "url");
            if (!url || !url->is_string() ||
                !vantorix::release::validPatchUrl(url->get<std::string>()))
                return std::unexpected(
                    malformed("an entry's \"url\" is not a patch under .patches" + where));
            patch.url = url->get<std::string>();
            if (!inRange(member(entry, "size")))
                return std::unexpected(malformed("an entry's \"size\" is out of range" + where));
            // Indexing a const object needs the key to be there; inRange has just shown that it
            // is.
            patch.size = entry["size"].get<std::uint64_t>();
            // Absent leaves targetSize unset, but a null value is present and fails inRange.
            if (const Json* target = member(entry, "targetSize")) {
                if (!inRange(target))
                    return std::unexpected(
                        malformed("an entry's \"targetSize\" is out of range" + where));
                patch.targetSize = target->get<std::uint64_t>();
            }
            // Comes before the manifest comparison, so an entry whose two digests are equal and
            // also wrong for the path is malformed, not notForManifest.
            if (patch.from == patch.to)
                return std::unexpected(malformed("an entry leads from a digest to itself" + where));
            if (patch.to != listed->second)
                return std::unexpected(
                    notForManifest("a patch of " + quoted(path, true) +
                                   " leads to another digest than the manifest's"));
            patches.push_back(std::move(patch));
        }
    }
    return index;
}

bool stoppedAtALimit(const std::string& reason) {
    return reason.rfind("lists more than ", 0) == 0 || reason.rfind("nested deeper than ", 0) == 0;
}

using Reading = std::expected<PatchIndex, Error>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Reading reading = vantorix::release::parsePatchIndex(bytes, manifest);
    if (!reading && reading.error().description.empty())
        std::abort();
    // Only a limit makes a refusal of that kind, and a limit makes no other.
    if (!reading && (reading.error().kind == Error::Kind::tooLarge) !=
                        stoppedAtALimit(reading.error().description))
        std::abort();
    // byTree knows no limits and may well accept such an input, so there is no answer to compare
    // with.
    if (!reading && reading.error().kind == Error::Kind::tooLarge)
        return 0;
    // The same answer as the tree's: the same index, or a refusal of the same kind and words.
    if (reading != byTree(bytes))
        std::abort();
    if (!reading)
        return 0;

    // Starts as an object, not null, so that an index without paths is written as {} and not
    // refused for lacking a "files" object. The array for each path below does the same for an
    // empty list.
    Json files = Json::object();
    for (const auto& [path, entries] : reading->files) {
        if (!manifest.files.contains(path))
            std::abort();
        Json list = Json::array();
        for (const PatchEntry& entry : entries) {
            // byTree relies on the release library's isDigestText and validPatchUrl, so a mistake
            // in them could survive the comparison above; lowerHex and patchUrl do not use them.
            // The "to" digest needs no lowerHex, since it must equal the manifest's.
            if (!lowerHex(entry.from) || !lowerHex(entry.sha256) || entry.from == entry.to ||
                entry.to != manifest.files.at(path) || !patchUrl(entry.url) || entry.size == 0 ||
                entry.size > vantorix::release::maxPatchedSize ||
                (entry.targetSize &&
                 (*entry.targetSize == 0 || *entry.targetSize > vantorix::release::maxPatchedSize)))
                std::abort();
            Json written{{"from", entry.from},
                         {"to", entry.to},
                         {"sha256", entry.sha256},
                         {"url", entry.url},
                         {"size", entry.size}};
            // Written only when set, because a null in its place would be refused on the second
            // reading.
            if (entry.targetSize)
                written["targetSize"] = *entry.targetSize;
            list.push_back(std::move(written));
        }
        files[path] = std::move(list);
    }
    // The two readings are compared, not the texts: unknown members, spacing and repeated keys of
    // the input are gone from this one.
    const std::string again = Json{{"version", manifest.version}, {"files", files}}.dump();
    if (vantorix::release::parsePatchIndex(again, manifest) != reading)
        std::abort();
    return 0;
}
