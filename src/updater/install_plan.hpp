// What an install fetches and how, decided once from the change set before anything is
// fetched: the files the server must supply, and those of them made from a patch against
// their current content.
#pragma once

#include "net/connection_share.hpp"
#include "release/manifest.hpp"
#include "updater/change_set.hpp"
#include "updater/patch/patch_plan.hpp"

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vantorix::updater {

struct InstallPlan {
    // Manifest paths to come from the update server, in the change set's order.
    std::vector<std::string> fetched;
    // Those of them made from a patch; every other one is fetched whole.
    PatchPlan patched;
    // In a release of objects, paths whose content a path of `fetched` brings already, each
    // with that path: they share its verified file instead of fetching the same object again.
    std::vector<std::pair<std::string, std::string>> shared;
    // Paths whose content a file on this computer holds already (ChangeSet::held), each with
    // that file: they take a link of it, and nothing is fetched for them.
    std::vector<std::pair<std::string, HeldFile>> local;
};

// The plan for the files of `changes` that are still `missing` once the download store has
// given what it kept. One whose content is held on this computer already comes from there. A
// changed file whose digest change detection learnt may come as a patch (planPatches, which may ask
// the server for its index); nothing here looks at the disk. In a release of objects, a content
// wanted by several paths is fetched for the first alone.
InstallPlan planInstall(const std::string& source, const release::Manifest& manifest,
                        const ChangeSet& changes, std::vector<std::string> missing,
                        std::stop_token stop, const net::ConnectionShare* connections);

} // namespace vantorix::updater
