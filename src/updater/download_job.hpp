// What every transfer of one download step shares: where the files come from and go, and what
// they must hash to.
#pragma once

#include "platform/file_manager.hpp"
#include "updater/limits.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace vantorix::updater {

struct PlannedPatch;

// Read only while the step runs; the step's caller owns everything it refers to.
struct DownloadJob {
    const std::string& source;                       // the update server's base URL
    const std::filesystem::path& staging;            // where the files go
    const std::map<std::string, std::string>& files; // manifest path -> digest text
    const platform::FileManager& fm;
    TransferLimits limits;
    // Files to make from a patch (patch_plan.hpp); any other, or one whose patch fails, is
    // fetched whole.
    const std::map<std::string, PlannedPatch>* patches = nullptr;
};

} // namespace vantorix::updater
