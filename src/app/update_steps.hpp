// The updater as the update flow sees it: its source and its three steps. The launcher passes
// the real updater; tests pass steps of their own, so the flow runs without a server or a disk.
#pragma once

#include "updater/fetch/errors.hpp"
#include "release/manifest.hpp"
#include "release/release.hpp"
#include "updater/change_set.hpp"
#include "updater/repair.hpp"
#include "updater/settle.hpp"
#include "updater/updater.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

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
    // How many of the changed files the download store holds already, from an earlier try.
    virtual std::size_t downloaded(const release::Manifest& manifest,
                                   const updater::ChangeSet& changed) const = 0;
    // After a skip, while the game plays: fetches what apply would into the download store
    // only, gently, for the next start to install; reports as apply does.
    virtual std::expected<void, updater::Error>
    fetchAhead(const release::Release& release, const updater::ChangeSet& changed,
               std::function<void(std::int64_t)> progress, std::function<void(double)> fraction,
               std::stop_token stop) const = 0;
};

// The steps of the launcher's own updater; an update in the background goes at `pace`.
std::shared_ptr<const UpdateSteps> stepsOf(std::shared_ptr<const updater::Updater> updater,
                                           updater::Updater::BackgroundPace pace = {});

} // namespace vantorix::app
