// The limits on the launcher's transfers, named once for the updater and for the tools that
// must fetch the way the launcher does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vantorix::net {

// How one small document, the manifest, may arrive: it must start soon and keep coming, but a
// large game's manifest on a slow link may take a while in all.
struct FetchLimits {
    // Connecting, the first byte of the answer, and every pause between bytes after it.
    std::chrono::milliseconds wait{4000};
    // The whole exchange, from connecting to the last byte, redirects included.
    std::chrono::milliseconds total{60000};
    // The body, as decoded; a longer one is refused while it arrives.
    std::size_t maxBody = std::size_t{64} << 20;
};
inline constexpr FetchLimits manifestLimits{};
// The patch index, fetched like the manifest: it lists only large files, so a real one is a
// small fraction of this. A longer one is refused, which leaves every file to come whole.
inline constexpr FetchLimits patchIndexLimits{.maxBody = std::size_t{1} << 20};
// The signature file beside version.json, fetched as the manifest is, but refused as soon as
// more than its own limit has come (16 KiB, larger than any signature file ever is), not read
// to the manifest's limit first.
inline constexpr FetchLimits signatureLimits{
    .wait = manifestLimits.wait, .total = manifestLimits.total, .maxBody = 16 * 1024};

// No body byte for this long fails a file download.
inline constexpr std::chrono::seconds idleLimit{20};
// Establishing a connection, TLS included, may take this long.
inline constexpr std::chrono::seconds connectLimit{20};
// At most this many file downloads run at once, and this many start at the beginning, while
// the server speaks HTTP/1.1; and never more connections than this to one server.
inline constexpr std::size_t maxTransfers = 6;
// At most this many file downloads run at once once the server has answered over HTTP/2, as
// streams of one connection: enough to fill a long, fast link with small files, few enough
// that the buffers of the streams in flight stay small.
inline constexpr std::size_t maxStreams = 64;

// The free space that an update leaves on the data folder's file system for the player's
// saves and every other program: the larger of `minimum` and `percent` of the file system.
struct DiskReserve {
    std::uint64_t minimum = std::uint64_t{1} << 30;
    unsigned percent = 5;
};

// How long a download may go without progress before it fails, and what it must leave free.
// Tests shorten and shrink them; the launcher keeps the defaults.
struct TransferLimits {
    std::chrono::seconds idle = idleLimit;
    std::chrono::seconds connect = connectLimit;
    DiskReserve reserve = {};
    // A file of CA certificates trusted besides the system's, for a test server's own
    // certificate. The launcher never names one.
    std::filesystem::path alsoTrusted = {};
    // How many files download at once over HTTP/1.1, and over HTTP/2 as streams of one
    // connection; an update in the background while the game plays takes fewer.
    std::size_t transfers = maxTransfers;
    std::size_t streams = maxStreams;
    // The most body bytes a second that the transfers running at once take together, shared
    // evenly between them; 0 for no limit.
    std::uint64_t bytesPerSecond = 0;
};

} // namespace vantorix::net
