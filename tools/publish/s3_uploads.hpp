// Sending game files to a bucket: `jobs` requests at once on one multi handle, each file under
// 64 MiB in one PUT and larger ones as multipart uploads whose parts travel side by side.
#pragma once

#include "platform/error.hpp"
#include "publish/destination.hpp"
#include "publish/s3_request.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <stop_token>

namespace vantorix::publish {

// Returns once the store has confirmed every file, or with the first error that sending
// again (twice at most, for the store's own faults and lost connections) did not cure. Every
// request is signed with the SHA-256 of its body, so the store refuses bytes other than those
// hashed; the parts of a large file are hashed first, and the file must still have its digest.
// After a failure or a stop request (a cancelled error) every multipart upload that this call
// opened and did not complete is aborted, so that the store keeps no orphaned parts.
std::expected<void, platform::Error> sendFiles(const S3Store& store, std::span<const Upload> files,
                                               std::size_t jobs, StoreProgress& progress,
                                               Traffic& traffic, std::stop_token stop);

} // namespace vantorix::publish
