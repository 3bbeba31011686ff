// The start-up safety net. When start-up repair finds that the machine stopped before an update
// was sure to be on the disk (Updater::prepare), the live folder is verified in full before
// anything is served: every file hashed against the manifest it was installed from, none taken
// at its record's word, since a power cut can empty a file and leave its size, times and inode.
// What differs is fetched again through the normal staging and swap. A live folder that cannot
// be verified or mended, or whose check the player skips, is set aside, and the game is served
// whole from the shipped copy until the next update.
#pragma once

#include "updater/repair.hpp"

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::updater {

struct SettleReport {
    enum class Outcome {
        whole,    // every file matched
        mended,   // the damaged files were fetched again
        setAside, // the live folder went; `why` says why
    };
    Outcome outcome = Outcome::whole;
    std::string version; // of the installed update, when it could be read
    std::size_t checked = 0;
    std::vector<std::string> damaged; // manifest paths that differed or were missing
    std::string why;
};

// Runs on the calling thread (hashing and network: a worker thread, never the GTK one). `hooks`
// hear the files checked, then, when some are damaged, the fetch as in repair. `stop` ends the
// check or the fetch, and the live folder is then set aside. Must not run alongside an update.
SettleReport settle(const Updater& updater, const RepairHooks& hooks, std::stop_token stop = {});

// One line for the log: what was found and what became of the live folder.
std::string describe(const SettleReport& report);

} // namespace vantorix::updater
