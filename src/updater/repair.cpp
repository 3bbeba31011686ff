/*
 * Checks game files against a manifest, has the differing ones fetched again and words the
 * outcome. repair() chooses what to check: an installed release goes through checkAndMend, which
 * can also mend, while without one the shipped copy is merely compared. Either way the findings
 * land in a RepairReport, which summarize() turns into text.
 */
#include "updater/repair.hpp"

#include <cctype>

namespace vantorix::updater {
namespace {

std::string files(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

} // namespace

// Each hook may be empty and is tested before use. `stop` is passed on twice: copied for the
// check, then moved into apply(), its last use.
Mending checkAndMend(const Updater& updater, const release::Release& installed,
                     const RepairHooks& hooks, std::stop_token stop) {
    const release::Manifest& manifest = installed.manifest;
    const std::size_t total = manifest.files.size();
    if (hooks.checking)
        hooks.checking(0, total);
    const auto damaged =
        updater.changed(manifest, stop, Updater::Reading::everyFile, [&](std::size_t done) {
            if (hooks.checking)
                hooks.checking(done, total);
        });
    // `applied` holds success here although nothing was done, so a caller has to look at `damaged`
    // first.
    if (!damaged)
        return {std::nullopt, {}};
    Mending mending{damaged->paths(), {}};
    if (mending.damaged->empty()) {
        // Verified in full: whatever start-up repair feared is settled.
        updater.markSettled(manifest);
        return mending;
    }
    if (hooks.fetching)
        hooks.fetching(mending.damaged->size());
    // The swap writes the markers afresh and clears the mark of an unsettled one.
    mending.applied = updater.apply(
        installed, *damaged, hooks.progress ? hooks.progress : [](auto) {}, std::move(stop));
    return mending;
}

RepairReport repair(const Updater& updater, const RepairHooks& hooks, std::stop_token stop) {
    RepairReport report;
    const auto installed = updater.installed();
    if (!installed) {
        // No usable installed release: the reason is kept in `why`, not in `failure`, so a shipped
        // copy that matches its manifest still counts as whole.
        report.againstShipped = true;
        report.why = installed.error().description;
        const auto shipped = updater.shippedManifest();
        if (!shipped) {
            report.failure = shipped.error().description;
            return report;
        }
        report.checked = shipped->files.size();
        report.damaged = updater.differing(*shipped, updater.shipped());
        if (!report.damaged.empty())
            report.failure = "the shipped copy cannot be mended from the update server; "
                             "reinstall the launcher";
        return report;
    }

    // The same comparison as before an update: each file as served, the live folder's copy
    // first and the shipped one second.
    report.version = installed->manifest.version;
    report.checked = installed->manifest.files.size();
    const auto mending = checkAndMend(updater, *installed, hooks, std::move(stop));
    if (!mending.damaged) {
        report.failure = "the check was stopped";
        return report;
    }
    report.damaged = *mending.damaged;
    // `mended` stays false when there was nothing to mend; whole() accepts an empty `damaged` by
    // itself.
    if (report.damaged.empty())
        return report;
    report.mended = mending.applied.has_value();
    if (!mending.applied)
        report.failure = mending.applied.error().description;
    return report;
}

// Builds the text from the report alone. With 3 of 120 files damaged and mended, it gives "Checked
// 120 files", "3 damaged or missing.", the three paths, then "All 3 were fetched again."
std::string summarize(const RepairReport& report) {
    std::string text;
    if (report.againstShipped && !report.why.empty()) {
        // The reasons are phrased to begin a sentence here.
        text += report.why + ", so the files were checked against what this build shipped.\n";
        // toupper is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char. `why` is not empty here, so text[0] is its first letter.
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    // When neither manifest could be read, `checked` is still 0 and the failure is all there is to
    // tell.
    if (report.checked == 0 && report.failure && report.damaged.empty())
        return text + "Nothing could be checked: " + *report.failure + ".\n";
    text += "Checked " + files(report.checked) +
            (report.version.empty() ? "" : " of version " + report.version) + ": ";
    if (report.damaged.empty())
        return text + "all match.\n";
    text += std::to_string(report.damaged.size()) + " damaged or missing.\n";
    for (const std::string& path : report.damaged)
        text += "  " + path + "\n";
    if (report.mended)
        return text + (report.damaged.size() == 1 ? std::string("It was fetched again.\n")
                                                  : "All " + std::to_string(report.damaged.size()) +
                                                        " were fetched again.\n");
    return text + "They were not mended: " + report.failure.value_or("unknown failure") + ".\n";
}

} // namespace vantorix::updater
