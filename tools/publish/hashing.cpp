/*
 * Computes the SHA-256 of every game file in one pass, and can copy each file to a sink from the
 * same reads. hashFiles sorts positions by size and lets its workers draw them from a shared
 * counter; a worker opens its file, asks for a sink and passes both to hashFile, which does the
 * reading. The progress counters are atomics that tick loads while the workers run, and the first
 * real error is kept under a mutex. One stop source, `failed`, gathers worker errors and signals
 * alike, so a single check ends the work either way.
 */
#include "publish/hashing.hpp"

#include "publish/game_file.hpp"
#include "release/digest.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <unistd.h>

namespace vantorix::publish {
namespace {

// Each worker reads a file in pieces of this size into one buffer of its own, hashes the piece
// and hands it on while it is still in the processor's cache.
constexpr std::size_t pieceSize = 256 * 1024;

// Positions in `files`, largest file first.
std::vector<std::size_t> largestFirst(const std::vector<GameFile>& files) {
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), 0);
    // Being stable, the sort leaves files of equal size in the order of `files`: sizes 5, 9, 5
    // give positions 1, 0, 2.
    std::ranges::stable_sort(order, std::ranges::greater{},
                             [&](std::size_t i) { return files[i].size; });
    return order;
}

} // namespace

Result<std::string> hashFile(int from, const std::filesystem::path& shown, FileSink* sink,
                             std::span<std::byte> buffer,
                             const std::function<void(std::size_t)>& advanced,
                             std::stop_token stop) {
    ::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);

    // One read feeds both the digest and the sink, so the digest is that of the bytes stored
    // even if the game folder changes meanwhile.
    release::Sha256 sha;
    for (;;) {
        // Checked before each read, so a stop waits for one piece at most, and this return skips
        // the commit below.
        if (stop.stop_requested())
            return std::unexpected(interruptedError());
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(fileError(shown, errno));
        }
        // Zero means the end of the file only because the buffer is not empty; an empty one would
        // give the digest of no bytes.
        if (got == 0)
            break;
        const auto piece = buffer.first(static_cast<std::size_t>(got));
        sha.update(piece);
        if (sink)
            if (auto written = sink->write(piece); !written)
                return std::unexpected(written.error());
        advanced(piece.size());
    }
    if (sink)
        if (auto committed = sink->commit(); !committed)
            return std::unexpected(committed.error());
    return sha.finish();
}

Result<std::vector<std::string>> hashFiles(const std::vector<GameFile>& files,
                                           const SinkFor& sinkFor, Interrupts& interrupts,
                                           const ProgressDisplay& progress) {
    const std::vector<std::size_t> order = largestFirst(files);
    std::vector<std::string> digests(files.size());
    std::uint64_t totalBytes = 0;
    for (const GameFile& file : files)
        totalBytes += file.size;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> filesDone{0};
    std::atomic<std::uint64_t> bytesDone{0};
    std::stop_source failed;
    std::mutex failureMutex;
    std::optional<Error> failure;

    const auto worker = [&](std::stop_token interrupted) {
        std::vector<std::byte> buffer(pieceSize);
        const auto advanced = [&](std::size_t bytes) {
            bytesDone.fetch_add(bytes, std::memory_order_relaxed);
        };
        // Turns a signal into a stop on `failed`, whose token hashFile watches. If the stop was
        // requested already, the callback runs here at once and the loop takes no file.
        const std::stop_callback relay(interrupted, [&] { failed.request_stop(); });
        for (std::size_t k; !failed.stop_requested() && (k = next.fetch_add(1)) < order.size();) {
            const GameFile& file = files[order[k]];
            const auto digested = [&]() -> Result<std::string> {
                // Opened before the sink, so that a file refused here leaves nothing written.
                const auto source = openGameFile(file.content, file.source);
                if (!source)
                    return std::unexpected(source.error());
                std::unique_ptr<FileSink> sink;
                if (sinkFor) {
                    auto made = sinkFor(file);
                    if (!made)
                        return std::unexpected(made.error());
                    sink = std::move(*made);
                }
                return hashFile(source->get(), file.source, sink.get(), buffer, advanced,
                                failed.get_token());
            };
            auto digest = digested();
            if (!digest) {
                const std::lock_guard lock(failureMutex);
                // A worker stopped by another's failure comes back with an interrupted error,
                // which must not hide the cause, so only the first error of another kind is kept.
                if (!failure && digest.error().kind != Error::Kind::interrupted)
                    failure = digest.error();
                failed.request_stop();
                return;
            }
            // Each position is drawn once, so the workers write to different elements and need no
            // lock.
            digests[order[k]] = std::move(*digest);
            filesDone.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::function<void()> tick;
    if (progress.enabled())
        tick = [&] {
            progress.draw({bytesDone.load(), totalBytes, filesDone.load(), files.size(), 0});
        };
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of one; 3 files on 8
    // processors start 3 threads.
    const std::size_t threads =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
    if (!files.empty())
        interrupts.run(threads, worker, tick);
    progress.clear();

    // A signal goes before a failure. run has waited for the workers, so `failure` is read without
    // the mutex.
    if (interrupts.interrupted())
        return std::unexpected(interruptedError());
    if (failure)
        return std::unexpected(*failure);
    return digests;
}

} // namespace vantorix::publish
