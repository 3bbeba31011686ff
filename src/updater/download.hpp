// The download step of an update: every changed file fetched from the update server, checked
// against the manifest's digest and left in the staging folder.
#pragma once

#include "updater/fetch/errors.hpp"
#include "updater/fetch/download_job.hpp"
#include "updater/install_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::updater {

// Downloads plan.fetched in order of the list, front first, into job.staging, each of
// plan.patched from its patch (any other, or one whose patch fails, whole). At first
// maxTransfers run at once, each on a connection of its own; once a response has come over
// HTTP/2, up to maxStreams, as streams of one connection (limits.hpp). After each verified
// file, `progress` gets the number verified so far, and only then does the next path start.
// A transfer whose connection broke before any of its body arrived is tried once more, on a
// new connection, before its failure counts (retry.hpp).
// The first failure in completion order ends the step: nothing more starts, the transfers
// still running are aborted, and that failure comes back. A stop request aborts the transfers
// in flight and fails the step with cancelled() (errors.hpp). The calling thread runs every
// transfer and judges every file; a file made from a patch is applied on a thread of its own
// meanwhile, one at a time, holding its slot until it is judged. Writing stays clear of
// job.limits.reserve on the staging folder's file system: a file whose announced length would cross
// it fails before any of it is written, and a body without one fails when it reaches it, with a
// "not enough disk space" error. A failed or aborted file leaves nothing behind; verified files
// stay. `fraction`, when given, hears how much of the bytes to fetch have arrived, from 0 to 1 (see
// ByteProgress), as they come in: at most about thirty times a second, and right after each
// `progress` report; 1 after the last file.
std::expected<void, Error> download(const DownloadJob& job, const InstallPlan& plan,
                                    const std::function<void(std::int64_t)>& progress,
                                    std::stop_token stop,
                                    const std::function<void(double)>& fraction = {});

} // namespace vantorix::updater
