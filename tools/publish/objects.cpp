/*
 * Maps digests to the paths their contents are stored under, and writes, reads and evaluates the
 * history of releases that pruning relies on. historyText writes the first release with its whole
 * digest set and later ones as differences; parseHistory replays those differences in order to get
 * the full sets back, and gives up on the first entry that does not fit. digestsToKeep then works
 * on full sets. The digest sets are ordered, which the differences depend on.
 */
#include "publish/objects.hpp"

#include "release/manifest.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantorix::publish {
namespace {

using Json = nlohmann::json;

bool lowerHex(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool digestText(std::string_view text) {
    return text.size() == 64 && lowerHex(text);
}

} // namespace

std::string objectPath(std::string_view digest) {
    // Where the launcher looks for it.
    return release::objectPath(objectFolder, digest);
}

std::optional<std::string> objectDigest(std::string_view relative) {
    if (!relative.starts_with(objectFolder))
        return std::nullopt;
    const std::string_view rest = relative.substr(objectFolder.size());
    // For digest ab12... the rest is "ab/ab12...": two digits, a slash and 64 digits, 67
    // characters in all. The length is tested first, so that rest[2] exists.
    if (rest.size() != 2 + 1 + 64 || rest[2] != '/')
        return std::nullopt;
    const std::string_view digest = rest.substr(3);
    if (!digestText(digest) || !digest.starts_with(rest.substr(0, 2)))
        return std::nullopt;
    return std::string(digest);
}

std::vector<std::size_t> missingObjects(const std::vector<GameFile>& files,
                                        const std::vector<std::string>& digests,
                                        const std::map<std::string, std::uint64_t>& stored) {
    std::vector<std::size_t> missing;
    std::set<std::string_view> chosen;
    for (std::size_t i = 0; i < digests.size(); ++i) {
        // Files with equal contents share one object, so only the first position counts. The views
        // point into `digests`, which outlives the set.
        if (!chosen.insert(digests[i]).second)
            continue;
        const auto found = stored.find(objectPath(digests[i]));
        // A stored object of another size counts as missing too, so that its content is stored
        // again.
        if (found == stored.end() || found->second != files[i].size)
            missing.push_back(i);
    }
    return missing;
}

std::string historyText(const std::vector<ReleaseRecord>& releases) {
    Json list = Json::array();
    const ReleaseRecord* previous = nullptr;
    for (const ReleaseRecord& release : releases) {
        if (!previous) {
            list.push_back(Json{{"objects", release.objects}, {"version", release.version}});
        } else {
            std::vector<std::string> added, removed;
            // set_difference needs both ranges sorted, which std::set gives. From {a, b} to {b,
            // c}, `added` is {c} and `removed` is {a}.
            std::ranges::set_difference(release.objects, previous->objects,
                                        std::back_inserter(added));
            std::ranges::set_difference(previous->objects, release.objects,
                                        std::back_inserter(removed));
            list.push_back(
                Json{{"added", added}, {"removed", removed}, {"version", release.version}});
        }
        previous = &release;
    }
    // The strict handler makes dump throw on a version that is not valid UTF-8 instead of writing
    // altered text.
    return Json{{"releases", list}}.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
}

namespace {

// The digests of a member that must be an array of them.
std::optional<std::set<std::string>> digestsIn(const Json& item, const char* member) {
    const auto found = item.find(member);
    if (found == item.end() || !found->is_array())
        return std::nullopt;
    std::set<std::string> digests;
    for (const Json& digest : *found) {
        // The type is tested first, as get_ref throws on a value that is not a string. A digest
        // listed twice merges in the set.
        if (!digest.is_string() || !digestText(digest.get_ref<const std::string&>()))
            return std::nullopt;
        digests.insert(digest.get<std::string>());
    }
    return digests;
}

} // namespace

std::optional<std::vector<ReleaseRecord>> parseHistory(std::string_view text) {
    // With exceptions off, a syntax error gives a discarded value instead of throwing.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    const auto list = document.find("releases");
    if (list == document.end() || !list->is_array())
        return std::nullopt;
    std::vector<ReleaseRecord> releases;
    for (const Json& item : *list) {
        if (!item.is_object())
            return std::nullopt;
        const auto version = item.find("version");
        if (version == item.end() || !version->is_string())
            return std::nullopt;
        ReleaseRecord release{version->get<std::string>(), {}};
        if (item.contains("objects")) {
            auto objects = digestsIn(item, "objects");
            // An entry is either a full list or a change; one that mixes them is refused.
            if (!objects || item.contains("added") || item.contains("removed"))
                return std::nullopt;
            release.objects = std::move(*objects);
        } else {
            // What changed since the release before, which must be there to change.
            const auto added = digestsIn(item, "added");
            const auto removed = digestsIn(item, "removed");
            if (!added || !removed || releases.empty())
                return std::nullopt;
            // A copy, so the record before keeps its own set. From {a, b}, removed [a] and added
            // [c] give {b, c}.
            release.objects = releases.back().objects;
            for (const std::string& digest : *removed)
                if (release.objects.erase(digest) == 0)
                    return std::nullopt;
            for (const std::string& digest : *added)
                if (!release.objects.insert(digest).second)
                    return std::nullopt;
        }
        releases.push_back(std::move(release));
    }
    return releases;
}

std::set<std::string> digestsToKeep(const std::vector<ReleaseRecord>& history, std::size_t keep,
                                    const std::set<std::string>& current) {
    std::set<std::string> kept = current;
    // With 5 releases and `keep` 1, the last two count; with a single release, min gives 1, so the
    // start never lies before begin(). An empty history leaves only `current`.
    const std::size_t count = std::min(history.size(), std::max<std::size_t>(keep, 2));
    for (auto release = history.end() - static_cast<std::ptrdiff_t>(count);
         release != history.end(); ++release)
        kept.insert(release->objects.begin(), release->objects.end());
    return kept;
}

} // namespace vantorix::publish
