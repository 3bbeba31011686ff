// Sending game files to a bucket: `jobs` requests at once on one multi handle, each file under
// 64 MiB in one PUT and larger ones as multipart uploads whose parts travel side by side.
#pragma once

#include "publish/error.hpp"
#include "publish/destination.hpp"
#include "publish/s3/s3_request.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <span>
#include <stop_token>

namespace vantorix::publish {

// One game file to send, with the digest of the bytes it must hold.
struct Upload {
    std::string relative;         // "js/app.js"
    std::filesystem::path source; // for messages
    std::uint64_t size = 0;
    std::string digest;
    std::string contentType;
    std::filesystem::path content; // what is read, with openGameFile (GameFile::content)
    std::string cacheControl = std::string(gameFileCacheControl);
};

// How far a run of uploads has come, for the progress line.
struct StoreProgress {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::size_t> files{0};
};

// Returns once the store has confirmed every file, or with the first error that sending
// again (twice at most, for the store's own faults and lost connections) did not cure. Every
// request is signed with the SHA-256 of its body, so the store refuses bytes other than those
// hashed; the parts of a large file are hashed first, and the file must still have its digest.
// After a failure or a stop request (a cancelled error) every multipart upload that this call
// opened and did not complete is aborted, so that the store keeps no orphaned parts.
Result<void> sendFiles(const S3Store& store, std::span<const Upload> files, std::size_t jobs,
                       StoreProgress& progress, Traffic& traffic, std::stop_token stop);

} // namespace vantorix::publish
