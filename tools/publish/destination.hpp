// Where a publish goes: a local folder, or a bucket in an S3-compatible store. What comes before
// and after the game files (patches, what vouches for the manifest, then version.json, in that
// order) is the same for both and lives in publish.cpp; a destination says what is published
// there now, stores, and removes.
#pragma once

#include "publish/error.hpp"
#include "publish/interrupts.hpp"
#include "publish/scan.hpp"
#include "release/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// The game files as stored.
struct StoredFiles {
    std::vector<std::string> digests; // of every file, in the order of the files given
    std::size_t sentFiles = 0;        // how many were sent, and their bytes
    std::uint64_t sentBytes = 0;
    // The pending list is in the destination: it goes once version.json vouches for the files.
    bool pendingListed = false;
};

// The objects stored by a run (see objects.hpp): the contents not there before.
struct StoredObjects {
    std::size_t sentObjects = 0;
    std::uint64_t sentBytes = 0;
    // As StoredFiles::pendingListed.
    bool pendingListed = false;
};

// The objects a destination holds: relative path ("objects/ab/ab12...") -> size.
using ObjectSizes = std::map<std::string, std::uint64_t>;

// Receives the bytes of one file, piece by piece.
class FileSink {
  public:
    virtual ~FileSink() = default;
    virtual Result<void> write(std::span<const std::byte> bytes) = 0;
    // Every byte written: the file is stored whole. Without it nothing is left behind.
    virtual Result<void> commit() = 0;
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

    // The folder on this machine that holds the published files, which patches start from.
    // None for a store elsewhere: it gets no patches, since making them would first fetch every
    // large file back.
    virtual std::optional<std::filesystem::path> publishedFolder() const = 0;

    // Gets ready to take the game files `relatives`: a folder makes every folder they need
    // before any worker starts, so that the workers only ever create files; a bucket reads its
    // keys from the environment (refused when they are missing).
    virtual Result<void> open(const std::vector<std::string>& relatives) = 0;

    // What is published there now, so that only what changed is sent. A stop request ends it
    // with an interrupted error.
    virtual Result<Published> published(std::stop_token stop) = 0;

    // Reads every game file once for its digest and stores each one that `published` does not
    // already hold with that digest, showing progress on a terminal. Returns once every stored
    // file is confirmed, or with the first error; an interrupt ends it with an interrupted error.
    // Nothing half stored stays visible. Work runs on `interrupts`' threads.
    virtual Result<StoredFiles> storeFiles(const std::vector<GameFile>& files,
                                           const Published& published, Interrupts& interrupts) = 0;

    // The objects stored there now, read in as few requests as the store allows. Anything under
    // the object folder that is not named as an object is left out.
    virtual Result<ObjectSizes> storedObjects(std::stop_token stop) = 0;

    // Stores, under its object path, the content of every file of `files` (whose digests are
    // `digests`) that the destination does not already hold; each content once, however many
    // files share it. Every stored object holds exactly the bytes of its digest: a file that
    // changed since it was hashed fails the run. Work runs on `interrupts`' threads.
    //
    // `recorded` holds the digests that the release history names, when there is one. Those
    // objects are stored: a release is recorded only once its objects are, and pruning drops a
    // release from the history before it removes any object. A store that lists slowly may
    // take them as stored rather than list, unless `published` names objects in doubt.
    virtual Result<StoredObjects> storeObjects(const std::vector<GameFile>& files,
                                               const std::vector<std::string>& digests,
                                               const Published& published,
                                               const std::optional<std::set<std::string>>& recorded,
                                               Interrupts& interrupts) = 0;

    // One small object as stored (version.json, the history, the patch index); nothing when it
    // is not there.
    virtual Result<std::optional<std::string>> fetch(std::string_view relative,
                                                     std::stop_token stop) = 0;

    // A new object written piece by piece (a patch): stored whole on commit, with the given
    // Content-Type where the store keeps one; nothing is left behind without the commit. A stop
    // request ends the commit with an interrupted error.
    virtual Result<std::unique_ptr<FileSink>>
    create(std::string_view relative, std::string_view contentType, std::stop_token stop) = 0;

    // Stores one small object whole: version.json, what vouches for it, the pending list, the
    // patch index. The web server in front of a folder chooses the headers itself.
    virtual Result<void> put(std::string_view relative, std::string_view bytes,
                             std::string_view cacheControl, std::string_view contentType,
                             std::stop_token stop) = 0;

    // Removes one object; one that is not there is no error.
    virtual Result<void> remove(std::string_view relative, std::stop_token stop) = 0;

    // Removes the objects at `relatives` in as few requests as the store allows, calling
    // `removed` with each one once it is gone (or was not there). Ends with the first request
    // that fails, and with an interrupted error on a stop request. One at a time unless the
    // store can do better.
    virtual Result<void> removeObjects(const std::vector<std::string>& relatives,
                                       const std::function<void(const std::string&)>& removed,
                                       std::stop_token stop) {
        for (const std::string& relative : relatives) {
            if (stop.stop_requested())
                return std::unexpected(interruptedError());
            if (const auto gone = remove(relative, stop); !gone)
                return gone;
            removed(relative);
        }
        return {};
    }

    // Everything stored so far survives a power cut of the host before the release names it.
    // A folder syncs its file system; a bucket has stored an object once it answered.
    virtual Result<void> settle() = 0;

    // One line for the summary about the traffic, or nothing when there was none beyond the
    // files themselves.
    virtual std::string trafficSummary() const = 0;
};

} // namespace vantorix::publish
