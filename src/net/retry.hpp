// Which failed downloads get a second chance. A server may close a connection at any moment:
// after a set number of requests (sending GOAWAY on HTTP/2), when it restarts, or under load.
// With many streams in flight on one connection, that ends many transfers at once that were
// never wrong, so failing the whole update for it would fail updates from healthy servers.
#pragma once

#include <cstdint>
#include <curl/curl.h>

namespace vantorix::net {

// Whether the transfer on `easy`, which ended with `result` after `bodyBytes` bytes of its
// body, failed in the transport before any of its body arrived: the connection was closed or
// reset, a send failed, the HTTP/2 connection or stream broke (GOAWAY, RST_STREAM), or the
// server said nothing at all; and no response other than 200 had begun. Such a transfer may be
// tried once more on a new connection. A status, a digest, a limit, a connection that could
// not be made, or a body cut short never qualify.
bool failedBeforeTheBody(CURL* easy, CURLcode result, std::int64_t bodyBytes);

} // namespace vantorix::net
