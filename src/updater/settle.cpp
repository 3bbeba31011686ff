/*
 * Checks the installed update's files, has the damaged ones fetched again, and words the result
 * for the log. settle fills a single report as it goes, so a step that fails leaves what was
 * already learnt for describe to print. Failures end in the setAside helper; the paths that return
 * the report directly keep the live folder.
 */
#include "updater/settle.hpp"

namespace vantorix::updater {

SettleReport settle(const Updater& updater, const RepairHooks& hooks, std::stop_token stop) {
    SettleReport report;
    const auto setAside = [&](const release::Manifest* installed, std::string why) {
        report.outcome = SettleReport::Outcome::setAside;
        report.why = std::move(why);
        updater.setAside(installed);
        return report;
    };
    const auto installed = updater.installed();
    // Without a manifest there are no file names to pass on, and the version stays empty, which
    // makes describe drop its "checked" prefix.
    if (!installed)
        return setAside(nullptr, installed.error().description);
    const release::Manifest& manifest = installed->manifest;
    report.version = manifest.version;
    report.checked = manifest.files.size();
    const auto mending = checkAndMend(updater, *installed, hooks, std::move(stop));
    // No list at all means the check did not finish; an empty list means it did and found nothing.
    if (!mending.damaged)
        return setAside(&manifest, "the check was skipped");
    report.damaged = *mending.damaged;
    // The outcome still holds its default, whole.
    if (report.damaged.empty())
        return report;
    if (!mending.applied)
        return setAside(&manifest, "the damaged files could not be fetched again: " +
                                       mending.applied.error().description);
    report.outcome = SettleReport::Outcome::mended;
    return report;
}

std::string describe(const SettleReport& report) {
    const std::string checked = report.version.empty()
                                    ? std::string()
                                    : "checked " + std::to_string(report.checked) +
                                          " files of version " + report.version + ": ";
    switch (report.outcome) {
    case SettleReport::Outcome::whole:
        return checked + "all whole";
    case SettleReport::Outcome::mended:
        return checked + std::to_string(report.damaged.size()) + " damaged, fetched again";
    case SettleReport::Outcome::setAside:
        break;
    }
    // The count appears only when the check finished but the fetch failed, as in "checked 120
    // files of version 1.4: 2 damaged; set the live folder aside".
    return checked +
           (report.damaged.empty() ? std::string()
                                   : std::to_string(report.damaged.size()) + " damaged; ") +
           "set the live folder aside, playing the shipped copy: " + report.why;
}

} // namespace vantorix::updater
