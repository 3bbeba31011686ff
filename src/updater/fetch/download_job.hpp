// What every transfer of one download step shares: where the files come from and go, and what
// they must hash to.
#pragma once

#include "platform/file_manager.hpp"
#include "net/connection_share.hpp"
#include "net/byte_pacer.hpp"
#include "net/limits.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vantorix::updater {

class DownloadStore;

// Read only while the step runs; the step's caller owns everything it refers to.
struct DownloadJob {
    const std::string& source;                       // the update server's base URL
    const std::filesystem::path& staging;            // where the files go
    const std::map<std::string, std::string>& files; // manifest path -> digest text
    const platform::FileManager& fm;
    net::TransferLimits limits;
    // Where bodies are written and verified ones kept until the update goes live, so that a
    // failed or skipped update keeps them; without one they go straight into `staging`.
    const DownloadStore* store = nullptr;
    // The connections the step may take over and leave behind; without it, the step's own.
    const net::ConnectionShare* connections = nullptr;
    // Paces the bodies of every transfer of the step together, when the limits set a rate; it
    // is used by the step's thread alone.
    net::BytePacer* pacer = nullptr;
    // The release's object folder ("objects/"): each file then comes from under its digest
    // there. Empty: each file comes from under its own path.
    std::string_view objects = {};
};

} // namespace vantorix::updater
