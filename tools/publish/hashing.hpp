// The pass that reads every game file once for its SHA-256, on a few workers, handing each
// piece on as well to a destination that writes files while they are read.
#pragma once

#include "publish/error.hpp"
#include "publish/destination.hpp"
#include "publish/interrupts.hpp"
#include "publish/progress.hpp"
#include "publish/scan.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::publish {

// Reads the open file `from` (named `shown` in errors) from where it stands to its end, in
// pieces into `buffer`, and returns the SHA-256 of exactly the bytes read, which also went to
// `sink` (when there is one) before it was committed. `advanced` hears of every piece. A stop
// request ends it between pieces with an interrupted error, and the sink, uncommitted, leaves
// nothing behind.
Result<std::string> hashFile(int from, const std::filesystem::path& shown, FileSink* sink,
                             std::span<std::byte> buffer,
                             const std::function<void(std::size_t)>& advanced,
                             std::stop_token stop);

// The sink that takes the bytes of a file while they are read for its digest.
using SinkFor = std::function<Result<std::unique_ptr<FileSink>>(const GameFile&)>;

// Every file's digest, in the order of `files`, read largest file first so that no worker is
// left alone with a large file at the end. Each file is read through openGameFile and, with
// `sinkFor`, its bytes go to the sink made for it (after the file is opened, so that a file
// refused there leaves nothing written). The first failure, or an interrupt (an interrupted
// error), stops every worker.
Result<std::vector<std::string>> hashFiles(const std::vector<GameFile>& files,
                                           const SinkFor& sinkFor, Interrupts& interrupts,
                                           const ProgressDisplay& progress);

} // namespace vantorix::publish
