#include "text/amount.hpp"
#include "net/http.hpp"

#include "net/connection_share.hpp"
#include "net/errors.hpp"
#include "net/multi_loop.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <strings.h>

namespace vantorix::net::http {
namespace {

// What one GET collects while it runs, on the thread that drives it.
struct Fetch {
    const FetchLimits& limits;
    Body& body;
    std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
    bool tooLarge = false;

    std::size_t received(std::size_t size) noexcept {
        lastData = std::chrono::steady_clock::now();
        return size;
    }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    // No exception may cross back into libcurl; a short count makes it abort the transfer.
    auto& fetch = *static_cast<Fetch*>(user);
    const std::size_t length = size * count;
    if (length > fetch.limits.maxBody - std::min(fetch.limits.maxBody, fetch.body.size())) {
        fetch.tooLarge = true;
        return 0;
    }
    try {
        fetch.body.append(std::string_view(data, length));
    } catch (...) {
        return 0;
    }
    return fetch.received(length);
}

// Header lines are data too: an answer that has begun is no longer waited for.
std::size_t header(char*, std::size_t size, std::size_t count, void* user) noexcept {
    return static_cast<Fetch*>(user)->received(size * count);
}

// Takes the easy handle off the multi handle before either is freed.
struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
};

} // namespace

void initialise() {
    // Set-up of the library's global state must happen once, before the first handle.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

Easy makeEasy() {
    initialise();
    return Easy(curl_easy_init());
}

Multi makeMulti() {
    initialise();
    return Multi(curl_multi_init());
}

void applyCommonOptions(CURL* easy, std::string_view url) {
    const bool secure = url.size() >= 8 && ::strncasecmp(url.data(), "https://", 8) == 0;
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
    // These are the library's defaults; spelled out because they are what keeps a download
    // from a stranger's server out of the game folder. The CA store is the system's, the one
    // the library was built to use.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // No cookie engine is started (no CURLOPT_COOKIEFILE) and there is no cache. Content
    // encodings are not requested here, so a game file arrives exactly as the server stores
    // it and its digest is that of the file; only the manifest fetch (get) asks for gzip.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

std::string describe(CURLcode code, const char* detail) {
    return *detail ? detail : curl_easy_strerror(code);
}

Url parseUrl(const std::string& text) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return url;
}

std::expected<Response, Error> get(const std::string& text, const FetchLimits& limits,
                                   std::stop_token stop, const ConnectionShare* connections) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    Url url = parseUrl(text);
    if (!url)
        return std::unexpected(networkError("not a URL"));
    // Declared before the handles, which point into them until they are freed.
    Response response;
    Fetch fetch{limits, response.body};
    char detail[CURL_ERROR_SIZE] = "";
    Easy easy = makeEasy();
    // Driven through a multi handle of its own so that a stop request can wake the wait at
    // once instead of at the library's next progress tick.
    MultiLoop loop(stop);
    if (!easy || !loop)
        return std::unexpected(networkError("out of memory"));

    applyCommonOptions(easy.get(), text);
    if (connections)
        connections->attach(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_CURLU, url.get());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    // A document of text shrinks several times over; the library decodes it on the way in.
    curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.wait.count()));
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // Refuses an announced length over the limit before any of the body comes.
    curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(limits.maxBody));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &fetch);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &fetch);
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);

    if (curl_multi_add_handle(loop.handle(), easy.get()) != CURLM_OK)
        return std::unexpected(networkError("cannot start the request"));
    const Detach detach{loop.handle(), easy.get()};

    CURLcode result = CURLE_OK;
    bool stalled = false;
    const auto ended = loop.run([&](int running) -> std::expected<bool, Error> {
        if (running) {
            // The library has no limit on a pause in the data, only on a slow average, which a
            // burst followed by silence would keep above its floor for a while. The loop wakes
            // at least once a second, so a pause is seen within a second of the limit.
            stalled = steady_clock::now() - fetch.lastData > limits.wait;
            return !stalled;
        }
        if (const auto ended = loop.takeEnded())
            result = *ended;
        return false;
    });
    if (!ended)
        return std::unexpected(ended.error());
    if (*ended == MultiLoop::End::stopped)
        return std::unexpected(cancelled("the request was cancelled"));
    if (stalled) {
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - fetch.lastData);
        return std::unexpected(networkError("no data for " + std::to_string(waited.count()) +
                                            " ms, after " + std::to_string(response.body.size()) +
                                            " bytes of body"));
    }
    if (fetch.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(networkError("the body is larger than " +
                                            text::amountText(limits.maxBody) + ", refused"));
    if (result != CURLE_OK)
        return std::unexpected(networkError(describe(result, detail)));
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace vantorix::net::http
