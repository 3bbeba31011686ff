// The updater as the update flow sees it: its source and its three steps. The launcher passes
// the real updater; tests pass steps of their own, so the flow runs without a server or a disk.
#pragma once

#include "updater/fetch/errors.hpp"
#include "release/manifest.hpp"
#include "release/release.hpp"
#include "updater/change_set.hpp"
#include "updater/repair.hpp"
#include "updater/settle.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::updater {
class Updater;
}

namespace vantorix::app {

// What the check found: the release when an update is due, nothing when the installed version
// is the manifest's, or why no manifest was found.
using CheckOutcome = std::expected<std::optional<release::Release>, updater::Error>;

// Each step may run on any thread; the flow runs one at a time.
class UpdateSteps {
  public:
    virtual ~UpdateSteps() = default;

    virtual const std::string& source() const = 0;
    // Verifies the live folder in full before the check, when start-up repair asked for it.
    virtual updater::SettleReport settle(const updater::RepairHooks& hooks,
                                         std::stop_token stop) const = 0;
    virtual CheckOutcome check(std::stop_token stop) const = 0;
    // The files to download; nothing when stopped first.
    virtual std::optional<updater::ChangeSet> changed(const release::Manifest& manifest,
                                                      std::stop_token stop) const = 0;
    // `progress` hears each verified file's count, `fraction` how much of the bytes have arrived
    // (0 to 1); both from the thread that runs apply.
    virtual std::expected<void, updater::Error> apply(const release::Release& release,
                                                      const updater::ChangeSet& changed,
                                                      std::function<void(std::int64_t)> progress,
                                                      std::function<void(double)> fraction,
                                                      std::stop_token stop) const = 0;
};

// The steps of the launcher's own updater.
std::shared_ptr<const UpdateSteps> stepsOf(std::shared_ptr<const updater::Updater> updater);

} // namespace vantorix::app
