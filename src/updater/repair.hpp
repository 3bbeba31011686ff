// Verify and repair: the game files as served are checked against the manifest they were
// installed from, and what differs or is missing is fetched again through the normal staging
// and swap. Shared by the launcher's menu item and its --verify option.
#pragma once

#include "updater/updater.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::updater {

struct RepairReport {
    // Checked against the shipped copy's own manifest, since no installed update could be
    // used; `why` says why not. The shipped copy is read only, so nothing is mended then.
    bool againstShipped = false;
    std::string why;
    std::string version; // of the installed update; empty against the shipped copy
    std::size_t checked = 0;
    std::vector<std::string> damaged; // manifest paths that differed or were missing
    bool mended = false;
    // Why the files could not be checked, or the damage not mended.
    std::optional<std::string> failure;

    // All files match, or all were mended.
    bool whole() const { return !failure && (damaged.empty() || mended); }
};

struct RepairHooks {
    // Called once, before `total` files are fetched; never when nothing is to be fetched.
    std::function<void(std::size_t total)> fetching;
    // As for Updater::apply: 1, 2, ... total, one call per verified file.
    std::function<void(std::int64_t done)> progress;
    // Where hashing has come: `done` of `total` files checked. Called from the checking
    // thread as each file is judged, so it must be cheap.
    std::function<void(std::size_t done, std::size_t total)> checking;
};

// What checkAndMend found and did.
struct Mending {
    // The manifest paths that differed or were missing; nothing when `stop` came first.
    std::optional<std::vector<std::string>> damaged;
    // How fetching them again went; success when nothing was to be fetched.
    std::expected<void, Error> applied;
};

// The live folder checked in full against `installed`, the release it was installed from: every
// file is hashed (none is taken at its record's word; `hooks.checking` hears the count), and
// what differs is fetched again through the staging folder and the swap (`hooks.fetching`,
// `hooks.progress`). When nothing differs, the markers and the mark of an unsettled swap are
// settled (Updater::markSettled). Shared by repair and by the start-up safety net (settle.hpp).
Mending checkAndMend(const Updater& updater, const release::Release& installed,
                     const RepairHooks& hooks, std::stop_token stop);

// Runs on the calling thread (hashing and network: a worker thread, never the GTK one).
// `stop` cancels the fetch until the swap begins. Must not run alongside an update.
RepairReport repair(const Updater& updater, const RepairHooks& hooks, std::stop_token stop = {});

// A few lines for a person: what was checked, what was wrong, what became of it.
std::string summarize(const RepairReport& report);

} // namespace vantorix::updater
