// Where a publish goes: a local folder, or a bucket in an S3-compatible store. Everything from
// the list of game files on (hashing, choosing what to send, and the order in which the files,
// then whatever vouches for the manifest, then version.json are stored) is the same for both
// and lives in publish.cpp; a destination only stores and reads back.
#pragma once

#include "platform/error.hpp"
#include "release/manifest.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace vantorix::publish {

// What a store holds now, read before anything is sent.
struct Published {
    // The version.json players' launchers read now; nothing on a first publish, or when the
    // destination rewrites every file anyway.
    std::optional<release::Manifest> manifest;
    // Files that an earlier run began to replace and never vouched for with a version.json
    // (see pendingName): they may hold other bytes than `manifest` says.
    std::set<std::string> pending;
};

// One game file to store, with the digest of the bytes it must hold.
struct Upload {
    std::string relative; // "js/app.js"
    std::filesystem::path source; // for messages
    std::uint64_t size = 0;
    std::string digest;
    std::string contentType;
    std::filesystem::path content; // what is read, with openGameFile (GameFile::content)
};

// Receives the bytes of one file while they are read for its digest.
class FileSink {
  public:
    virtual ~FileSink() = default;
    virtual std::expected<void, platform::Error> write(std::span<const std::byte> bytes) = 0;
    // Every byte written: the file is stored whole. Without it nothing is left behind.
    virtual std::expected<void, platform::Error> commit() = 0;
};

// How far a run of stores has come, for the progress line.
struct StoreProgress {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::size_t> files{0};
};

// The Cache-Control of every object. version.json and its companions change at the same
// paths from version to version, and so do the game files: a cache may keep none of them
// without asking the origin again, or a launcher would be told of a version and be handed an
// older file under the same name, whose digest fails.
inline constexpr std::string_view manifestCacheControl = "no-cache";
inline constexpr std::string_view gameFileCacheControl = "no-cache";

// The list of files an unfinished run was replacing, hidden from launchers by its leading ".".
inline constexpr std::string_view pendingName = ".vantorix-publish-pending";

class Destination {
  public:
    virtual ~Destination() = default;

    // For messages: the folder, or "s3://bucket/prefix".
    virtual std::string name() const = 0;

    // What is published there now, so that only what changed is sent.
    virtual std::expected<Published, platform::Error> published(std::stop_token stop) = 0;

    // A destination that takes each file as it is read for its digest gives a sink for it
    // here; such files are stored once hashed, and never put again. Null when the destination
    // needs the digest before it can store (it then stores in put).
    virtual std::expected<std::unique_ptr<FileSink>, platform::Error>
    sinkWhileHashing(const std::string& relative) = 0;

    // Stores the game files and returns once every one of them is confirmed stored, or with
    // the first error. A stop request ends it with a cancelled error. Nothing half stored
    // stays open.
    virtual std::expected<void, platform::Error>
    put(std::span<const Upload> files, StoreProgress& progress, std::stop_token stop) = 0;

    // Stores one small object whole: version.json, what vouches for it, the pending list.
    virtual std::expected<void, platform::Error>
    put(std::string_view relative, std::string_view bytes, std::string_view cacheControl,
        std::string_view contentType, std::stop_token stop) = 0;

    // Removes one object; one that is not there is no error.
    virtual std::expected<void, platform::Error> remove(std::string_view relative,
                                                        std::stop_token stop) = 0;

    // One line for the summary about the traffic, when there is any to speak of.
    virtual std::string trafficSummary() const { return {}; }
};

} // namespace vantorix::publish
