/*
 * Decides which changed files come as a patch by matching their current digests against an index
 * the server publishes. planPatches does the size check, the request and the parsing, then leaves
 * the matching to choosePatches. Failures end in an empty plan, which the caller cannot tell from
 * a server without patches.
 */
#include "updater/patch/patch_plan.hpp"

#include "platform/log.hpp"
#include "net/http.hpp"
#include "release/paths.hpp"

#include <algorithm>

namespace vantorix::updater {

PatchPlan choosePatches(const release::PatchIndex& index,
                        const std::map<std::string, CurrentFile>& current) {
    PatchPlan plan;
    for (const auto& [path, now] : current) {
        // Needed for each file even after the check in planPatches, which passes the whole map as
        // soon as one file is large enough.
        if (now.size < release::minPatchedSize)
            continue;
        // The entry is copied into the plan, because planPatches keeps the index in a local that
        // ends with the call.
        if (const release::PatchEntry* entry = index.find(path, now.digest))
            plan.emplace(path, PlannedPatch{*entry, now.file});
    }
    return plan;
}

PatchPlan planPatches(const std::string& source, const release::Manifest& manifest,
                      const std::map<std::string, CurrentFile>& current, std::stop_token stop,
                      const net::ConnectionShare* connections) {
    // Only large files can have a patch.
    const bool large = std::ranges::any_of(
        current, [](const auto& entry) { return entry.second.size >= release::minPatchedSize; });
    // With no changed files `large` is false, so an empty map ends here too, before any request.
    if (!large || source.empty())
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
    const auto index = release::parsePatchIndex(response->body.text(), manifest);
    if (!index)
        return ignored(index.error().description);
    // A good index can still give an empty plan, when none of its patches starts from a current
    // digest; nothing is logged then.
    PatchPlan plan = choosePatches(*index, current);
    if (!plan.empty())
        platform::log("[update] " + std::to_string(plan.size()) +
                      (plan.size() == 1 ? " file comes" : " files come") + " as a patch");
    return plan;
}

} // namespace vantorix::updater
