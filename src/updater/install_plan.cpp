#include "updater/install_plan.hpp"

#include <set>
#include <string_view>
#include <utility>

namespace vantorix::updater {

InstallPlan planInstall(const std::string& source, const release::Manifest& manifest,
                        const ChangeSet& changes, std::vector<std::string> missing,
                        std::stop_token stop, const net::ConnectionShare* connections) {
    const std::set<std::string_view> still(missing.begin(), missing.end());
    std::map<std::string, CurrentFile> current;
    for (const ChangedFile& file : changes.files)
        if (file.identity && file.digest && still.contains(file.path))
            current.emplace(file.path,
                            CurrentFile{file.current, file.identity->size, *file.digest});
    auto patched = planPatches(source, manifest, current, stop, connections);
    return InstallPlan{std::move(missing), std::move(patched)};
}

} // namespace vantorix::updater
