// The launcher's HTTP client, on libcurl: owners for its handles, the settings every request
// shares, and a one-shot GET.
#pragma once

#include "net/errors.hpp"
#include "platform/owner.hpp"
#include "net/body.hpp"
#include "net/limits.hpp"

#include <chrono>
#include <curl/curl.h>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vantorix::net {
class ConnectionShare;
}

namespace vantorix::net::http {

using Easy = platform::Owner<CURL, curl_easy_cleanup>;
using Multi = platform::Owner<CURLM, curl_multi_cleanup>;
using Url = platform::Owner<CURLU, curl_url_cleanup>;

// Sets up the library's global state, once, before its first handle of any kind.
void initialise();

// New handles, with the library initialised first. Null only when out of memory.
Easy makeEasy();
Multi makeMulti();

// What every request of the launcher shares: only http and https, for the first request and
// for every redirect, which are followed; TLS verified against the system's CA store; no
// cookies, no credentials from files, nothing kept on disk; no signals, so that any thread may
// run transfers. A request to an https `url` follows redirects to https only: a redirect to
// plain http would hand the rest of the exchange to anyone on the path.
void applyCommonOptions(CURL* easy, std::string_view url);

// The text as an absolute URL; null when it does not parse as one (no scheme, no host, spaces).
Url parseUrl(const std::string& text);

// Why a transfer ended with `code`: what the library wrote into the transfer's error buffer
// `detail` when it wrote anything, else its text for the code.
std::string describe(CURLcode code, const char* detail);

struct Response {
    long status = 0; // of the last response, after redirects
    Body body;
};

// One GET of `url` with its own handle: the whole body in memory, asked for compressed (gzip)
// and decoded. Within `limits`: connecting and the first byte of an answer within limits.wait,
// no pause longer than that while the data comes, the whole exchange within limits.total, and
// a decoded body of at most limits.maxBody bytes, refused as soon as it is longer, or announced
// as longer. A stop request aborts the transfer at once. Errors, each described for a log line
// without the URL: a URL that does not parse, a refused scheme, a transport or TLS failure,
// a limit (network), a stop request (cancelled). With `connections`, the request takes an open
// connection from there when one fits, and leaves its own there for the requests after it.
std::expected<Response, Error> get(const std::string& url, const FetchLimits& limits,
                                   std::stop_token stop,
                                   const ConnectionShare* connections = nullptr);

} // namespace vantorix::net::http
