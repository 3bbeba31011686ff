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
    if (!installed)
        return setAside(nullptr, installed.error().description);
    const release::Manifest& manifest = installed->manifest;
    report.version = manifest.version;
    report.checked = manifest.files.size();

    if (hooks.checking)
        hooks.checking(0, report.checked);
    const auto damaged =
        updater.changed(manifest, stop, Updater::Reading::everyFile, [&](std::size_t done) {
            if (hooks.checking)
                hooks.checking(done, report.checked);
        });
    if (!damaged)
        return setAside(&manifest, "the check was skipped");
    report.damaged = damaged->paths();
    if (report.damaged.empty()) {
        updater.markSettled(manifest);
        return report;
    }
    if (hooks.fetching)
        hooks.fetching(report.damaged.size());
    // The swap writes the markers afresh and clears the mark of the unsettled one.
    const auto applied = updater.apply(
        *installed, *damaged, hooks.progress ? hooks.progress : [](auto) {}, std::move(stop));
    if (!applied)
        return setAside(&manifest, "the damaged files could not be fetched again: " +
                                       applied.error().description);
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
    return checked +
           (report.damaged.empty() ? std::string()
                                   : std::to_string(report.damaged.size()) + " damaged; ") +
           "set the live folder aside, playing the shipped copy: " + report.why;
}

} // namespace vantorix::updater
