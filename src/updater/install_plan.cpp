/*
 * Sorts the missing paths of a change set by where their content will come from: a file already
 * held on this computer, a patch, a whole download, or the download of another path. Held paths
 * leave the list first, so the patch planning sees just the rest, and the patch plan must be ready
 * before equal contents are merged, since that pass asks it about each path.
 */
#include "updater/install_plan.hpp"

#include <set>
#include <string_view>
#include <utility>

namespace vantorix::updater {

InstallPlan planInstall(const std::string& source, const release::Manifest& manifest,
                        const ChangeSet& changes, std::vector<std::string> missing,
                        std::stop_token stop, const net::ConnectionShare* connections) {
    std::vector<std::pair<std::string, HeldFile>> local;
    if (!changes.held.empty()) {
        std::vector<std::string> rest;
        for (auto& path : missing) {
            const auto listed = manifest.files.find(path);
            // A path the manifest does not list has no digest to look up, so it counts as not held
            // and stays in `missing`.
            const auto held = listed == manifest.files.end() ? changes.held.end()
                                                             : changes.held.find(listed->second);
            if (held != changes.held.end())
                local.emplace_back(std::move(path), held->second);
            else
                rest.push_back(std::move(path));
        }
        missing = std::move(rest);
    }
    // These views point into the strings of `missing`, so the set is usable just until the paths
    // are moved out below.
    const std::set<std::string_view> still(missing.begin(), missing.end());
    std::map<std::string, CurrentFile> current;
    for (const ChangedFile& file : changes.files)
        if (file.identity && file.digest && still.contains(file.path))
            current.emplace(file.path,
                            CurrentFile{file.current, file.identity->size, *file.digest});
    auto patched = planPatches(source, manifest, current, stop, connections);
    InstallPlan plan{{}, std::move(patched), {}, std::move(local)};
    if (manifest.objects.empty()) {
        plan.fetched = std::move(missing);
        return plan;
    }
    // One URL a content: the first path that wants it fetches it, whole or from its patch.
    std::map<std::string_view, std::string> fetching; // digest (the manifest's) -> path
    for (auto& path : missing) {
        const auto listed = manifest.files.find(path);
        // A patched path neither borrows a download nor lends its own. If /a, /b and /c have one
        // digest and /a is patched, /a and /b are both fetched and /c shares with /b.
        const auto first = listed == manifest.files.end() || plan.patched.contains(path)
                               ? fetching.end()
                               : fetching.find(listed->second);
        if (first != fetching.end()) {
            plan.shared.emplace_back(std::move(path), first->second);
            continue;
        }
        if (listed != manifest.files.end() && !plan.patched.contains(path))
            fetching.emplace(listed->second, path);
        plan.fetched.push_back(std::move(path));
    }
    return plan;
}

} // namespace vantorix::updater
