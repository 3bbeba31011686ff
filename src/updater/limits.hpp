// The limits on the launcher's transfers, named once for the updater and for the tools that
// must fetch the way the launcher does.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantorix::updater {

// How long the manifest fetch may take in all, from connecting to the last byte.
inline constexpr std::chrono::milliseconds checkLimit{4000};
// No body byte for this long fails a file download.
inline constexpr std::chrono::seconds idleLimit{20};
// Establishing a connection, TLS included, may take this long.
inline constexpr std::chrono::seconds connectLimit{20};
// At most this many file downloads run at once, and this many start at the beginning.
inline constexpr std::size_t maxTransfers = 6;

// How long a download may go without progress before it fails. Tests shorten them; the
// launcher keeps the defaults.
struct TransferLimits {
    std::chrono::seconds idle = idleLimit;
    std::chrono::seconds connect = connectLimit;
};

} // namespace vantorix::updater
