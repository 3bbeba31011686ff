#include "publish/publish.hpp"

#include "publish/core_dumps.hpp"
#include "publish/destination.hpp"
#include "publish/folder_destination.hpp"
#include "publish/interrupts.hpp"
#include "publish/manifest_text.hpp"
#include "publish/hashing.hpp"
#include "publish/names.hpp"
#include "publish/objects.hpp"
#include "publish/patches.hpp"
#include "publish/paths.hpp"
#include "publish/s3/s3_destination.hpp"
#include "publish/scan.hpp"
#include "publish/signing.hpp"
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

// Says why the run ends, and gives the exit status for it.
std::unexpected<int> fail(const Error& error) {
    std::cerr << "vantorix-publish: " << error.description << "\n";
    return std::unexpected(exitStatus(error));
}

// A failed step before version.json: nothing was vouched for.
std::unexpected<int> failBeforeRelease(const Error& error) {
    if (error.kind == Error::Kind::interrupted)
        return fail({error.kind, "interrupted; version.json was not written"});
    return fail({error.kind, error.description + "; version.json was not written"});
}

// The game folder must be one.
Step<void> checkGameFolder(const PublishOptions& options) {
    std::error_code ec;
    if (!fs::is_directory(options.gameDir, ec))
        return fail({Error::Kind::refused, "not a folder: " + options.gameDir.string()});
    return {};
}

// Where the run goes. Neither folder may lie inside the other, and a bucket is not searched
// for the last release's signature: its sequence is given.
Step<std::unique_ptr<Destination>> chooseDestination(const PublishOptions& options) {
    if (!options.bucket) {
        if (const auto problem = overlap(options.gameDir, options.outDir))
            return fail({Error::Kind::refused, *problem});
        return std::make_unique<FolderDestination>(options.outDir);
    }
    if (options.signing && !options.signing->sequence)
        return fail({Error::Kind::refused,
                     "--sign into a bucket needs --sequence N, one more than the last release's"});
    return std::make_unique<S3Destination>(*options.bucket, options.store, options.jobs);
}

// The files to publish. Warns of every --exclude that left nothing out; refuses the whole run,
// naming each, when anything would be published that the launcher could not take.
Step<std::vector<GameFile>> gameFiles(const PublishOptions& options) {
    const Exclusions exclusions(options.excludes);
    auto scan = scanGame(options.gameDir, exclusions);
    if (!scan)
        return fail(
            {Error::Kind::file, "cannot read the game folder: " + scan.error().description});
    for (std::size_t i = 0; i < exclusions.globs().size(); ++i)
        if (!scan->globUsed[i])
            std::cerr << "vantorix-publish: warning: --exclude " << displayName(options.excludes[i])
                      << " left nothing out\n";
    for (const std::string& skipped : scan->skipped)
        std::cerr << "vantorix-publish: skipped " << describeSkip(skipped) << "\n";
    if (!scan->refusals.empty()) {
        for (const Refusal& refusal : scan->refusals)
            std::cerr << "vantorix-publish: refused " << describe(refusal) << "\n";
        return fail({Error::Kind::refused, std::to_string(scan->refusals.size()) +
                                               " refused; rename or remove them, or leave them "
                                               "out with --exclude GLOB (see --help). Nothing "
                                               "was written."});
    }
    if (scan->files.empty())
        std::cerr << "vantorix-publish: warning: no files to publish; the manifest lists none\n";
    return std::move(scan->files);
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
    // What the launcher reads back must name the objects' folder too, or the comparison below
    // fails every release of objects.
    if (storesObjects(options.layout))
        manifest.objects = std::string(objectFolder);
    const std::string text = manifest.objects.empty() ? manifestText(manifest)
                                                      : manifestText(manifest, manifest.objects);
    // The launcher's own reader has the last word: a manifest it would refuse is never written.
    if (release::parseManifest(text) != manifest)
        return failBeforeRelease(
            {Error::Kind::file, "internal error: the launcher would refuse this manifest"});
    if (interrupts.interrupted())
        return failBeforeRelease(interruptedError());
    // Every file the manifest names is on the storage before anything vouches for it: a host
    // that loses power serves the old release or the new one, never a version.json ahead of
    // its files.
    if (auto settled = destination.settle(); !settled)
        return failBeforeRelease(settled.error());
    for (const Companion& companion : manifestCompanions(signer, text))
        if (auto put = destination.put(companion.relative, companion.bytes, manifestCacheControl,
                                       companion.contentType, {});
            !put)
            return failBeforeRelease({put.error().kind, "cannot write " + companion.relative +
                                                            ": " + put.error().description});
    if (auto put =
            destination.put("version.json", text, manifestCacheControl, "application/json", {});
        !put)
        return fail({put.error().kind, "cannot write version.json: " + put.error().description});
    return {};
}

// A game folder named "objects" at the top would share its place with the objects.
Step<void> checkObjectClash(const PublishOptions& options, const std::vector<GameFile>& files) {
    if (options.layout != Layout::both)
        return {};
    std::size_t clashes = 0;
    for (const GameFile& file : files)
        if (file.relative.starts_with(objectFolder)) {
            if (++clashes <= 5)
                std::cerr << "vantorix-publish: refused " << displayName(file.relative)
                          << ": with --layout both, the folder \"objects\" at the top holds "
                             "the objects\n";
        }
    if (clashes == 0)
        return {};
    return fail({Error::Kind::refused, std::to_string(clashes) +
                                           " refused; rename the folder, or publish with "
                                           "--layout paths or objects. Nothing was written."});
}

// The release history as stored; nothing on the first release published with objects. A history
// there that does not parse stops the run before anything is sent: pruning would no longer know
// what the releases before reference, nor this run what is stored.
Step<std::optional<std::vector<ReleaseRecord>>> readHistory(Destination& destination,
                                                            Interrupts& interrupts) {
    auto text = interrupts.runStep(
        [&](std::stop_token stop) { return destination.fetch(historyName, stop); });
    if (!text)
        return failBeforeRelease(text.error());
    if (!*text)
        return std::nullopt;
    auto parsed = parseHistory(**text);
    if (!parsed)
        return failBeforeRelease(
            {Error::Kind::refused, destination.name() + "/" + std::string(historyName) +
                                       " does not parse; fix or remove it (pruning reads it)"});
    return std::move(*parsed);
}

// Every digest the history names.
std::set<std::string> recordedDigests(const std::vector<ReleaseRecord>& history) {
    std::set<std::string> digests;
    for (const ReleaseRecord& release : history)
        digests.insert(release.objects.begin(), release.objects.end());
    return digests;
}

// Stores `history` with this release last, once its objects are all stored and before
// version.json, so that it never lists less than what is published.
Step<void> recordRelease(Destination& destination, const PublishOptions& options,
                         std::vector<ReleaseRecord> history,
                         const std::vector<std::string>& digests,
                         const std::optional<PatchRun>& patches) {
    ReleaseRecord release{options.version, {digests.begin(), digests.end()}};
    if (patches)
        for (const auto& [path, entries] : patches->index.files)
            for (const release::PatchEntry& entry : entries)
                if (const auto digest = objectDigest(entry.url))
                    release.objects.insert(*digest);
    history.push_back(std::move(release));
    if (const auto put = destination.put(historyName, historyText(history), manifestCacheControl,
                                         "application/json", {});
        !put)
        return failBeforeRelease({put.error().kind, "cannot write " + std::string(historyName) +
                                                        ": " + put.error().description});
    return {};
}

void reportPublished(const PublishOptions& options, const Destination& destination,
                     std::size_t files, std::uint64_t totalBytes, const StoredFiles& stored,
                     std::chrono::steady_clock::time_point started) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.2f s", seconds);
    std::cout << "published version " << displayName(options.version) << ": " << files
              << (files == 1 ? " file, " : " files, ") << megabytes(totalBytes) << " in " << timing
              << " to " << destination.name();
    if (const std::string traffic = destination.trafficSummary(); !traffic.empty())
        std::cout << "; " << stored.sentFiles << (stored.sentFiles == 1 ? " file" : " files")
                  << " uploaded (" << megabytes(stored.sentBytes) << "), " << traffic;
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
    if (const auto checked = checkGameFolder(options); !checked)
        return checked.error();
    auto destination = chooseDestination(options);
    if (!destination)
        return destination.error();
    Destination& to = **destination;
    // The key is read before anything is copied, so that a wrong one costs nothing.
    std::optional<Signer> signer;
    if (options.signing) {
        auto prepared = prepareSigner(*options.signing, options.outDir);
        if (!prepared)
            return fail(prepared.error()).error();
        signer = std::move(*prepared);
    }
    const auto files = gameFiles(options);
    if (!files)
        return files.error();
    if (const auto clash = checkObjectClash(options, *files); !clash)
        return clash.error();
    // Only files stored at their paths need folders made for them.
    std::vector<std::string> relatives;
    if (storesPaths(options.layout))
        for (const GameFile& file : *files)
            relatives.push_back(file.relative);
    if (const auto opened = to.open(relatives); !opened)
        return fail(opened.error()).error();

    const auto published =
        interrupts.runStep([&](std::stop_token stop) { return to.published(stop); });
    if (!published)
        return failBeforeRelease(published.error()).error();
    // Patches start from the published files, so they are made before any of them is replaced.
    std::optional<PatchRun> patches;
    if (const auto folder = to.publishedFolder()) {
        auto made = interrupts.runStep([&](std::stop_token stop) {
            return makePatches(to, *folder, *files, options.version, options.patchHistory, stop,
                               options.layout == Layout::objects);
        });
        if (!made)
            return failBeforeRelease(made.error()).error();
        patches = std::move(*made);
    }
    // With objects alone, nothing goes to the paths: the files are only read for their digests.
    Result<StoredFiles> stored = StoredFiles{};
    if (storesPaths(options.layout)) {
        stored = to.storeFiles(*files, *published, interrupts);
    } else if (auto digests =
                   hashFiles(*files, {}, interrupts, ProgressDisplay(outputIsTerminal()))) {
        stored->digests = std::move(*digests);
    } else {
        stored = std::unexpected(digests.error());
    }
    if (!stored)
        return failBeforeRelease(stored.error()).error();
    std::optional<StoredObjects> objects;
    std::optional<std::vector<ReleaseRecord>> history;
    if (storesObjects(options.layout)) {
        auto read = readHistory(to, interrupts);
        if (!read)
            return read.error();
        history = std::move(*read);
        const auto recorded = history ? std::optional(recordedDigests(*history)) : std::nullopt;
        auto sent = to.storeObjects(*files, stored->digests, *published, recorded, interrupts);
        if (!sent)
            return failBeforeRelease(sent.error()).error();
        objects = *sent;
    }
    // The index goes before version.json: a launcher that reads it beside the version.json
    // before finds it made for another version and ignores it.
    if (patches)
        if (const auto index = storePatchIndex(to, *patches); !index)
            return failBeforeRelease({index.error().kind,
                                      "cannot write the patch index: " + index.error().description})
                .error();
    if (objects)
        if (const auto recorded =
                recordRelease(to, options, history.value_or(std::vector<ReleaseRecord>{}),
                              stored->digests, patches);
            !recorded)
            return recorded.error();
    if (const auto released =
            storeRelease(to, options, *files, stored->digests, signer, interrupts);
        !released)
        return released.error();
    if (patches)
        prunePatches(to, *patches);
    // version.json now vouches for every file, so none is in doubt any more. Should this
    // fail, the next run only sends those files again.
    if (stored->pendingListed || (objects && objects->pendingListed))
        if (const auto removed = to.remove(pendingName, {}); !removed)
            std::cerr << "vantorix-publish: warning: cannot remove " << pendingName << ": "
                      << removed.error().description << "\n";

    std::uint64_t totalBytes = 0;
    for (const GameFile& file : *files)
        totalBytes += file.size;
    reportPublished(options, to, files->size(), totalBytes, *stored, started);
    if (objects)
        std::cout << objects->sentObjects << (objects->sentObjects == 1 ? " object" : " objects")
                  << " stored (" << megabytes(objects->sentBytes) << ") in "
                  << std::string(objectFolder) << "; any other was there already\n";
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
