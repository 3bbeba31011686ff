// What a LocalServer can be told at construction.
#pragma once

#include <chrono>

namespace vantorix::server {

struct ServerOptions {
    // Send Cross-Origin-Opener-Policy: same-origin and Cross-Origin-Embedder-Policy:
    // require-corp with every answer, so that a game built with threads gets SharedArrayBuffer.
    // The launcher's default comes from the build option VANTORIX_CROSS_ORIGIN_ISOLATION.
    bool crossOriginIsolation = false;
    // Answer a file named X.br or X.gz as X compressed: with Content-Encoding br or gzip and the
    // type of X, as engines that export pre-compressed builds expect. The launcher's default
    // comes from the build option VANTORIX_PRECOMPRESSED; off, such a file is served as itself.
    bool precompressed = false;
    // A connection whose request head has not come whole this long after it was accepted is
    // closed without an answer, so idle connections, and ones that trickle their head a byte at
    // a time, cannot hold the server's descriptors for good.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(10);
    // An answer whose sending makes no progress for this long (the peer stopped reading) is
    // given up and the connection reset.
    std::chrono::milliseconds sendTimeout = std::chrono::seconds(30);
};

} // namespace vantorix::server
