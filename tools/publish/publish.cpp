#include "publish/publish.hpp"

#include "platform/unique_fd.hpp"
#include "publish/manifest_text.hpp"
#include "publish/names.hpp"
#include "publish/output_file.hpp"
#include "publish/paths.hpp"
#include "publish/progress.hpp"
#include "publish/scan.hpp"
#include "publish/signing.hpp"
#include "publish/workers.hpp"
#include "updater/signature.hpp"
#include "updater/manifest.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iostream>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sys/signalfd.h>
#include <thread>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;

constexpr int exitFailed = 1;
constexpr int exitRefused = 2;
constexpr int exitInterrupted = 130;

// Each worker reads a file in pieces of this size into one buffer of its own, hashes the piece
// and writes it out while it is still in the processor's cache.
constexpr std::size_t pieceSize = 256 * 1024;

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

// Signals that end a run are read from a signalfd by the waiting thread, so an interrupted
// publish stops its workers, removes its temporary files and leaves version.json as it was.
// They must be blocked before the first worker starts, as threads inherit the mask.
platform::UniqueFd takeInterrupts() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return {};
    return platform::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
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

// The game folder must be one, and neither folder may lie inside the other.
Step<void> checkFolders(const PublishOptions& options) {
    std::error_code ec;
    if (!fs::is_directory(options.gameDir, ec))
        return fail(exitRefused, "not a folder: " + options.gameDir.string());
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

// Every folder is made before the workers start, so that they only ever create files.
Step<void> makeFolders(const fs::path& outDir, const std::vector<GameFile>& files) {
    std::error_code ec;
    std::set<fs::path> folders{outDir};
    for (const GameFile& file : files)
        folders.insert((outDir / file.relative).parent_path());
    for (const fs::path& folder : folders)
        if (fs::create_directories(folder, ec); ec)
            return fail(exitFailed, "cannot create " + folder.string() + ": " + ec.message());
    return {};
}

std::uint64_t totalSize(const std::vector<GameFile>& files) {
    return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const GameFile& file) { return sum + file.size; });
}

// Positions in `files`, largest file first, so that no worker is left alone hashing a large
// file at the end.
std::vector<std::size_t> largestFirst(const std::vector<GameFile>& files) {
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::stable_sort(order, std::ranges::greater{},
                             [&](std::size_t i) { return files[i].size; });
    return order;
}

// Copies every file into the output folder on a few workers and gives the digest of each, in
// the order of `files`. A first failure, or an interrupt, stops them all.
Step<std::vector<std::string>> copyFiles(const fs::path& outDir, const std::vector<GameFile>& files,
                                         std::uint64_t totalBytes) {
    const std::vector<std::size_t> order = largestFirst(files);
    std::vector<std::string> digests(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> filesDone{0};
    std::atomic<std::uint64_t> bytesDone{0};
    std::stop_source stop;
    std::mutex failureMutex;
    std::optional<platform::Error> failure;
    bool interrupted = false;

    const auto worker = [&] {
        std::vector<std::byte> buffer(pieceSize);
        const auto advanced = [&](std::size_t bytes) {
            bytesDone.fetch_add(bytes, std::memory_order_relaxed);
        };
        for (std::size_t k; !stop.stop_requested() && (k = next.fetch_add(1)) < order.size();) {
            const GameFile& file = files[order[k]];
            auto digest = copyHashing(file.source, outDir / file.relative, buffer, advanced,
                                      stop.get_token());
            if (!digest) {
                const std::lock_guard lock(failureMutex);
                if (!failure && digest.error().kind != platform::Error::Kind::cancelled)
                    failure = digest.error();
                stop.request_stop();
                return;
            }
            digests[order[k]] = std::move(*digest);
            filesDone.fetch_add(1, std::memory_order_relaxed);
        }
    };

    const ProgressDisplay progress(outputIsTerminal());
    const platform::UniqueFd signals = takeInterrupts();
    Waiting waiting;
    if (progress.enabled())
        waiting.tick = [&] {
            progress.draw({bytesDone.load(), totalBytes, filesDone.load(), files.size(), 0});
        };
    waiting.signalFd = signals.get();
    waiting.interrupted = [&] {
        interrupted = true;
        stop.request_stop();
    };
    const std::size_t threads =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
    if (!files.empty())
        runWorkers(threads, worker, waiting);
    progress.clear();

    if (interrupted)
        return fail(exitInterrupted, "interrupted; version.json was not written");
    if (failure)
        return fail(exitFailed, failure->description + "; version.json was not written");
    return digests;
}

// Writes version.json last, once every file it lists is in place, and its signature just
// before it when the release is signed.
Step<void> writeManifest(const PublishOptions& options, const std::vector<GameFile>& files,
                         std::vector<std::string> digests, const std::optional<Signer>& signer) {
    updater::Manifest manifest{options.version, {}};
    for (std::size_t i = 0; i < files.size(); ++i)
        manifest.files.emplace(manifestPath(files[i].relative), std::move(digests[i]));
    const std::string text = manifestText(manifest);
    // The launcher's own reader has the last word: a manifest it would refuse is never written.
    if (updater::parseManifest(text).manifest != manifest)
        return fail(exitFailed, "internal error: the launcher would refuse this manifest; "
                                "version.json was not written");
    // The signature goes first and version.json last, the order of the upload too. Until
    // version.json is replaced, launchers see the old manifest beside the new signature, which
    // names the digest of other bytes: they refuse it and keep the version they have. The
    // other order would be no safer and would put the new manifest, which names the new files,
    // in place before its signature.
    if (signer)
        if (auto written = replaceFile(options.outDir / updater::signatureFileName,
                                       signatureFor(*signer, text));
            !written)
            return fail(exitFailed, "cannot write " + std::string(updater::signatureFileName) +
                                        ": " + written.error().description +
                                        "; version.json was not written");
    if (auto written = replaceFile(options.outDir / "version.json", text); !written)
        return fail(exitFailed, "cannot write version.json: " + written.error().description);
    return {};
}

void reportPublished(const PublishOptions& options, std::size_t files, std::uint64_t totalBytes,
                     std::chrono::steady_clock::time_point started) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.2f s", seconds);
    std::cout << "published version " << displayName(options.version) << ": " << files
              << (files == 1 ? " file, " : " files, ") << megabytes(totalBytes) << " in " << timing
              << " to " << options.outDir.string() << "\n";
}

void reportSigned(const Signer& signer) {
    std::cout << "signed with key " << signer.key.id() << ", sequence " << signer.sequence
              << (signer.expires ? ", expires " + updater::utcText(*signer.expires) : "")
              << "; upload " << updater::signatureFileName << " after the files and before "
              << "version.json\n";
}

} // namespace

int runPublish(const PublishOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    if (const auto checked = checkFolders(options); !checked)
        return checked.error();
    // The key is read before anything is copied, so that a wrong one costs nothing.
    std::optional<Signer> signer;
    if (options.signing) {
        auto prepared = prepareSigner(*options.signing, options.outDir);
        if (!prepared)
            return fail(prepared.error().status, prepared.error().message).error();
        signer = std::move(*prepared);
    }
    const auto files = gameFiles(options);
    if (!files)
        return files.error();
    if (const auto made = makeFolders(options.outDir, *files); !made)
        return made.error();
    const std::uint64_t totalBytes = totalSize(*files);
    auto digests = copyFiles(options.outDir, *files, totalBytes);
    if (!digests)
        return digests.error();
    if (const auto written = writeManifest(options, *files, std::move(*digests), signer);
        !written)
        return written.error();
    reportPublished(options, files->size(), totalBytes, started);
    if (signer)
        reportSigned(*signer);
    return 0;
}

} // namespace vantorix::publish
