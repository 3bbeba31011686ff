#include "publish/publish.hpp"

#include "platform/environment.hpp"
#include "publish/core_dumps.hpp"
#include "publish/destination.hpp"
#include "publish/folder_destination.hpp"
#include "publish/hashing.hpp"
#include "publish/interrupts.hpp"
#include "publish/manifest_text.hpp"
#include "publish/names.hpp"
#include "publish/patches.hpp"
#include "publish/paths.hpp"
#include "publish/progress.hpp"
#include "publish/s3_credentials.hpp"
#include "publish/s3_destination.hpp"
#include "publish/scan.hpp"
#include "publish/signing.hpp"
#include "publish/upload_choice.hpp"
#include "server/mime.hpp"
#include "release/signature.hpp"
#include "release/manifest.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iostream>
#include <optional>
#include <set>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;

constexpr int exitFailed = 1;
constexpr int exitRefused = 2;
constexpr int exitInterrupted = 130;

// Both paths absolute and without links, so that "out" inside "game" is seen whatever way
// either was written.
std::optional<std::string> overlap(const fs::path& game, const fs::path& out) {
    std::error_code ec;
    const fs::path realGame = fs::canonical(game, ec);
    const fs::path realOut = fs::weakly_canonical(fs::absolute(out, ec), ec);
    if (ec)
        return std::nullopt; // the walk and the writes report whatever is wrong with them
    if (inside(realOut, realGame))
        return "OUT_DIR must not be GAME_DIR or inside it";
    if (inside(realGame, realOut))
        return "GAME_DIR must not be inside OUT_DIR";
    return std::nullopt;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Each step below either hands its result to the next or has said on standard error why the
// run cannot go on, and gives the exit status to end with.
template <typename T> using Step = std::expected<T, int>;

std::unexpected<int> fail(int status, const std::string& message) {
    std::cerr << "vantorix-publish: " << message << "\n";
    return std::unexpected(status);
}

// A failed step of the run: an interrupt, or anything else, with its reason.
std::unexpected<int> fail(const platform::Error& error) {
    if (error.kind == platform::Error::Kind::cancelled)
        return fail(exitInterrupted, "interrupted; version.json was not written");
    return fail(exitFailed, error.description + "; version.json was not written");
}

// The game folder must be one, and, for a local destination, neither folder may lie inside
// the other.
Step<void> checkFolders(const PublishOptions& options) {
    std::error_code ec;
    if (!fs::is_directory(options.gameDir, ec))
        return fail(exitRefused, "not a folder: " + options.gameDir.string());
    if (options.bucket)
        return {};
    if (const auto problem = overlap(options.gameDir, options.outDir))
        return fail(exitRefused, *problem);
    return {};
}

// The files to publish. Warns of every --exclude that left nothing out; refuses the whole run,
// naming each, when anything would be published that the launcher could not take.
Step<std::vector<GameFile>> gameFiles(const PublishOptions& options) {
    const Exclusions exclusions(options.excludes);
    auto scan = scanGame(options.gameDir, exclusions);
    if (!scan)
        return fail(exitFailed, "cannot read the game folder: " + scan.error().description);
    for (std::size_t i = 0; i < exclusions.globs().size(); ++i)
        if (!scan->globUsed[i])
            std::cerr << "vantorix-publish: warning: --exclude " << displayName(options.excludes[i])
                      << " left nothing out\n";
    for (const std::string& skipped : scan->skipped)
        std::cerr << "vantorix-publish: skipped " << describeSkip(skipped) << "\n";
    if (!scan->refusals.empty()) {
        for (const Refusal& refusal : scan->refusals)
            std::cerr << "vantorix-publish: refused " << describe(refusal) << "\n";
        return fail(exitRefused, std::to_string(scan->refusals.size()) +
                                     " refused; rename or remove them, or leave them out with "
                                     "--exclude GLOB (see --help). Nothing was written.");
    }
    if (scan->files.empty())
        std::cerr << "vantorix-publish: warning: no files to publish; the manifest lists none\n";
    return std::move(scan->files);
}

// The folder, made ready for the workers; or the bucket, with its keys from the environment.
Step<std::unique_ptr<Destination>> openDestination(const PublishOptions& options,
                                                   const std::vector<GameFile>& files) {
    if (!options.bucket) {
        auto folder = std::make_unique<FolderDestination>(options.outDir);
        std::vector<std::string> relatives;
        for (const GameFile& file : files)
            relatives.push_back(file.relative);
        if (auto made = folder->makeFolders(relatives); !made)
            return fail(exitFailed, made.error().description);
        return folder;
    }
    auto credentials = credentialsFrom(platform::processEnvironment(), options.store.region);
    if (!credentials)
        return fail(exitRefused, credentials.error());
    std::string endpoint = options.store.endpoint.empty() ? defaultEndpoint(credentials->region)
                                                          : options.store.endpoint;
    return std::make_unique<S3Destination>(
        S3Store(std::move(endpoint), *options.bucket, std::move(*credentials)), options.jobs);
}

// Runs one step of talking to the destination on a worker, so that this thread can watch
// for an interrupt meanwhile; an interrupt makes it a cancelled error.
template <typename Work>
auto interruptibly(Interrupts& interrupts, Work&& work, const std::function<void()>& tick = {})
    -> decltype(work(std::stop_token{})) {
    std::optional<decltype(work(std::stop_token{}))> result;
    interrupts.run(
        1, [&](std::stop_token stop) { result.emplace(work(stop)); }, tick);
    if (interrupts.interrupted())
        return std::unexpected(
            platform::Error{platform::Error::Kind::cancelled, "the publish was interrupted"});
    return std::move(*result);
}

// The game files to send, with what a store keeps beside their bytes.
std::vector<Upload> uploadsOf(const std::vector<GameFile>& files, const Hashed& hashed,
                              const Published& published) {
    std::vector<std::string> relatives;
    for (const GameFile& file : files)
        relatives.push_back(file.relative);
    std::vector<Upload> uploads;
    for (const std::size_t i : chooseUploads(relatives, hashed.digests, hashed.stored, published)) {
        const fs::path name(files[i].relative);
        const std::string extension =
            name.has_extension() ? name.extension().string().substr(1) : std::string();
        uploads.push_back(Upload{files[i].relative, files[i].source, files[i].size,
                                 hashed.digests[i], server::mime(extension), files[i].content});
    }
    return uploads;
}

// Sends the chosen files. While they are being replaced, the destination holds the list of
// them (together with any an earlier unfinished run left): until version.json vouches for
// the new bytes, those files may not hold what the published version.json says, and a later
// run, whatever it publishes, must send them again.
Step<bool> sendFiles(Destination& destination, const std::vector<Upload>& uploads,
                     const Published& published, Interrupts& interrupts) {
    std::set<std::string> pending = published.pending;
    const bool listPending = published.manifest && !uploads.empty();
    if (listPending) {
        for (const Upload& upload : uploads)
            pending.insert(upload.relative);
        const std::string text = pendingText(pending);
        const auto listed = interruptibly(interrupts, [&](std::stop_token stop) {
            return destination.put(pendingName, text, manifestCacheControl, "application/json",
                                   stop);
        });
        if (!listed)
            return fail(listed.error());
    }

    StoreProgress progress;
    std::uint64_t totalBytes = 0;
    for (const Upload& upload : uploads)
        totalBytes += upload.size;
    const ProgressDisplay display(outputIsTerminal());
    std::function<void()> tick;
    if (display.enabled())
        tick = [&] {
            display.draw(
                {progress.bytes.load(), totalBytes, progress.files.load(), uploads.size(), 0});
        };
    const auto sent = interruptibly(
        interrupts, [&](std::stop_token stop) { return destination.put(uploads, progress, stop); },
        tick);
    display.clear();
    if (!sent)
        return fail(sent.error());
    return listPending || !published.pending.empty();
}

// What vouches for version.json: stored after every game file and before version.json, so
// that a launcher that reads a version.json can always find them. A signature of the
// manifest, when publishing signs, is made here from `manifestText`.
struct Companion {
    std::string relative;
    std::string bytes;
    std::string contentType;
};
//
// The signature goes first and version.json last. Until version.json is replaced, launchers see
// the old manifest beside the new signature, which names the digest of other bytes: they refuse
// it and keep the version they have. The other order would be no safer and would put the new
// manifest, which names the new files, in place before its signature.
std::vector<Companion> manifestCompanions(const std::optional<Signer>& signer,
                                          std::string_view manifestText) {
    if (!signer)
        return {};
    return {{std::string(release::signatureFileName), signatureFor(*signer, manifestText),
             "application/json"}};
}

// Writes the companions and then version.json, once every file they list is stored. From the
// first of these writes on, an interrupt no longer stops the run: version.json and what vouches
// for it go up together.
Step<void> storeRelease(Destination& destination, const PublishOptions& options,
                        const std::vector<GameFile>& files, const std::vector<std::string>& digests,
                        const std::optional<Signer>& signer, Interrupts& interrupts) {
    release::Manifest manifest{options.version, {}};
    for (std::size_t i = 0; i < files.size(); ++i)
        manifest.files.emplace(manifestPath(files[i].relative), digests[i]);
    const std::string text = manifestText(manifest);
    // The launcher's own reader has the last word: a manifest it would refuse is never written.
    if (release::parseManifest(text).manifest != manifest)
        return fail(exitFailed, "internal error: the launcher would refuse this manifest; "
                                "version.json was not written");
    if (interrupts.interrupted())
        return fail(exitInterrupted, "interrupted; version.json was not written");
    for (const Companion& companion : manifestCompanions(signer, text))
        if (auto put = destination.put(companion.relative, companion.bytes, manifestCacheControl,
                                       companion.contentType, {});
            !put)
            return fail(exitFailed, "cannot write " + companion.relative + ": " +
                                        put.error().description + "; version.json was not written");
    if (auto put =
            destination.put("version.json", text, manifestCacheControl, "application/json", {});
        !put)
        return fail(exitFailed, "cannot write version.json: " + put.error().description);
    return {};
}

void reportPublished(const PublishOptions& options, const Destination& destination,
                     std::size_t files, std::uint64_t totalBytes,
                     const std::vector<Upload>& uploads,
                     std::chrono::steady_clock::time_point started) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.2f s", seconds);
    std::cout << "published version " << displayName(options.version) << ": " << files
              << (files == 1 ? " file, " : " files, ") << megabytes(totalBytes) << " in " << timing
              << " to " << destination.name();
    if (const std::string traffic = destination.trafficSummary(); !traffic.empty()) {
        std::uint64_t sent = 0;
        for (const Upload& upload : uploads)
            sent += upload.size;
        std::cout << "; " << uploads.size() << (uploads.size() == 1 ? " file" : " files")
                  << " uploaded (" << megabytes(sent) << "), " << traffic;
    }
    std::cout << "\n";
}

void reportSigned(const Signer& signer) {
    std::cout << "signed with key " << signer.key.id() << ", sequence " << signer.sequence
              << (signer.expires ? ", expires " + release::utcText(*signer.expires) : "")
              << "; upload " << release::signatureFileName << " after the files and before "
              << "version.json\n";
}

} // namespace

int runPublish(const PublishOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    // A bucket's keys are read later, but they sit in the environment from the start.
    if (options.bucket || options.signing)
        disableCoreDumpsBeforeReadingKeys();
    // Before the first thread, which inherits the blocked signals.
    Interrupts interrupts;
    if (const auto checked = checkFolders(options); !checked)
        return checked.error();
    // The key is read before anything is copied, so that a wrong one costs nothing. A bucket
    // is not searched for the last release's signature: its sequence is given.
    std::optional<Signer> signer;
    if (options.signing && options.bucket && !options.signing->sequence)
        return fail(exitRefused, "--sign into a bucket needs --sequence N, one more than the "
                                 "last release's")
            .error();
    if (options.signing) {
        auto prepared = prepareSigner(*options.signing, options.outDir);
        if (!prepared)
            return fail(prepared.error().status, prepared.error().message).error();
        signer = std::move(*prepared);
    }
    const auto files = gameFiles(options);
    if (!files)
        return files.error();
    auto destination = openDestination(options, *files);
    if (!destination)
        return destination.error();
    Destination& to = **destination;

    const auto published =
        interruptibly(interrupts, [&](std::stop_token stop) { return to.published(stop); });
    if (!published)
        return fail(published.error()).error();
    // Patches start from the published files, so they are made before any of them is replaced.
    std::optional<PatchRun> patches;
    if (!options.bucket) {
        auto made = interruptibly(interrupts, [&](std::stop_token stop) {
            return makePatches(options.outDir, *files, options.version, options.patchHistory,
                               stop);
        });
        if (!made)
            return fail(made.error()).error();
        patches = std::move(*made);
    }
    const auto hashed = hashFiles(*files, to, interrupts, ProgressDisplay(outputIsTerminal()));
    if (!hashed)
        return fail(hashed.error()).error();
    const std::vector<Upload> uploads = uploadsOf(*files, *hashed, *published);
    const auto pending = sendFiles(to, uploads, *published, interrupts);
    if (!pending)
        return pending.error();
    // The index goes before version.json: a launcher that reads it beside the version.json
    // before finds it made for another version and ignores it.
    if (patches)
        if (const auto stored = storePatchIndex(*patches); !stored)
            return fail(exitFailed, "cannot write the patch index: " +
                                        stored.error().description +
                                        "; version.json was not written")
                .error();
    if (const auto stored = storeRelease(to, options, *files, hashed->digests, signer, interrupts); !stored)
        return stored.error();
    if (patches)
        prunePatches(*patches);
    // version.json now vouches for every file, so none is in doubt any more. Should this
    // fail, the next run only sends those files again.
    if (*pending)
        if (const auto removed = to.remove(pendingName, {}); !removed)
            std::cerr << "vantorix-publish: warning: cannot remove " << pendingName << ": "
                      << removed.error().description << "\n";

    std::uint64_t totalBytes = 0;
    for (const GameFile& file : *files)
        totalBytes += file.size;
    reportPublished(options, to, files->size(), totalBytes, uploads, started);
    if (patches && !patches->index.files.empty()) {
        std::size_t count = 0;
        std::uint64_t bytes = 0;
        for (const auto& [path, entries] : patches->index.files)
            for (const release::PatchEntry& entry : entries) {
                ++count;
                bytes += entry.size;
            }
        std::cout << count << (count == 1 ? " patch" : " patches") << " (" << megabytes(bytes)
                  << ") for " << patches->index.files.size()
                  << (patches->index.files.size() == 1 ? " file" : " files") << " in "
                  << std::string(release::patchFolder) << "\n";
    }
    if (signer)
        reportSigned(*signer);
    return 0;
}

} // namespace vantorix::publish
