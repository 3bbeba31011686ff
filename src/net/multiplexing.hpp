// How the download step spreads its files over connections: where the server speaks HTTP/2,
// many streams on one connection; where it speaks only HTTP/1.1, one file at a time on each of
// a few connections kept alive.
#pragma once

#include <curl/curl.h>
#include <string_view>

namespace vantorix::net {

// Has a request to `url` wait for a connection to the same server that is still being set up,
// or that is already busy, when that connection can carry it as one more stream, rather than
// open another connection. Only https can find HTTP/2 (through ALPN in the handshake); over
// plain http the library speaks HTTP/1.1 alone, and waiting would only hold the request back
// until the first transfer on the first connection has ended.
void preferMultiplexing(CURL* easy, std::string_view url);

// Whether the response to the request came over HTTP/2 or later, so that its connection takes
// many requests at once. False before the head of the response has arrived.
bool multiplexed(CURL* easy);

} // namespace vantorix::net
