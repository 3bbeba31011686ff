#include "updater/patch/patch_plan.hpp"

#include "platform/log.hpp"
#include "updater/digest_cache.hpp"
#include "net/http.hpp"
#include "release/paths.hpp"

namespace vantorix::updater {

PatchPlan
choosePatches(const release::PatchIndex& index, const std::vector<std::string>& changed,
              const std::function<std::optional<CurrentFile>(const std::string&)>& current) {
    PatchPlan plan;
    for (const std::string& path : changed) {
        if (!index.files.contains(path))
            continue;
        const auto now = current(path);
        if (!now || !now->digest || now->size < release::minPatchedSize)
            continue;
        if (const release::PatchEntry* entry = index.find(path, *now->digest))
            plan.emplace(path, PlannedPatch{*entry, now->file});
    }
    return plan;
}

PatchPlan planPatches(const std::string& source, const release::Manifest& manifest,
                      const std::vector<std::string>& changed, const std::filesystem::path& live,
                      const std::filesystem::path& bundled,
                      const std::filesystem::path& digestRecord, std::stop_token stop,
                      const net::ConnectionShare* connections) {
    // Only large files can have a patch; the record is read only when there are some.
    std::map<std::string, std::pair<std::filesystem::path, FileIdentity>> large;
    for (const std::string& path : changed) {
        // The file that is served now: the live one as soon as anything has the name there.
        auto file = release::locate(live, path);
        auto found = probe(file);
        if (!found.exists) {
            file = release::locate(bundled, path);
            found = probe(file);
        }
        if (found.identity && found.identity->size >= release::minPatchedSize)
            large.emplace(path, std::pair(std::move(file), *found.identity));
    }
    if (large.empty() || source.empty())
        return {};
    // Change detection has just recorded the digest of every file it read.
    const DigestCache record(digestRecord);
    std::map<std::string, CurrentFile> candidates;
    for (const auto& [path, found] : large)
        if (auto digest = record.find(found.first, found.second))
            candidates.emplace(path,
                               CurrentFile{found.first, found.second.size, std::move(digest)});
    if (candidates.empty())
        return {};

    const std::string url = source + "/" + std::string(release::patchIndexName);
    const auto ignored = [](const std::string& why) {
        platform::log("[update] patch index ignored: " + why);
        return PatchPlan{};
    };
    auto response = net::http::get(url, net::patchIndexLimits, stop, connections);
    if (!response)
        return ignored(response.error().description);
    // Most servers publish no patches, and saying so on every update would only be noise.
    if (response->status == 404)
        return {};
    if (response->status != 200)
        return ignored("answered with status " + std::to_string(response->status));
    const auto reading = release::parsePatchIndex(response->body.text(), manifest);
    if (!reading.index)
        return ignored(reading.reason);
    PatchPlan plan = choosePatches(*reading.index, changed, [&](const std::string& path) {
        const auto found = candidates.find(path);
        return found == candidates.end() ? std::nullopt : std::optional(found->second);
    });
    if (!plan.empty())
        platform::log("[update] " + std::to_string(plan.size()) +
                      (plan.size() == 1 ? " file comes" : " files come") + " as a patch");
    return plan;
}

} // namespace vantorix::updater
