// The pass that reads every game file once for its SHA-256, on a few workers, handing each
// piece to the destination as well when it takes files while they are read.
#pragma once

#include "platform/error.hpp"
#include "publish/destination.hpp"
#include "publish/interrupts.hpp"
#include "publish/progress.hpp"
#include "publish/scan.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::publish {

// Reads the open file `from` (named `shown` in errors) from where it stands to its end, in
// pieces into `buffer`, and returns the SHA-256 of exactly the bytes read, which also went to
// `sink` (when there is one) before it was committed. `advanced` hears of every piece. A stop
// request ends it between pieces with a cancelled error, and the sink, uncommitted, leaves
// nothing behind.
std::expected<std::string, platform::Error>
hashFile(int from, const std::filesystem::path& shown, FileSink* sink, std::span<std::byte> buffer,
         const std::function<void(std::size_t)>& advanced, std::stop_token stop);

struct Hashed {
    std::vector<std::string> digests; // in the order of the files
    std::vector<bool> stored;         // taken by the destination while read
};

// Every file's digest, largest files first so that no worker is left alone with a large file
// at the end. Each file is read through openGameFile, and a destination that takes files
// while they are read gets those very bytes. The first failure, or an interrupt (a cancelled
// error), stops every worker.
std::expected<Hashed, platform::Error> hashFiles(const std::vector<GameFile>& files,
                                                 Destination& destination, Interrupts& interrupts,
                                                 const ProgressDisplay& progress);

} // namespace vantorix::publish
