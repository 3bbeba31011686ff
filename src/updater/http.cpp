#include "updater/http.hpp"

#include "updater/errors.hpp"
#include "updater/multi_loop.hpp"

#include <string_view>

namespace vantorix::updater::http {
namespace {

void initialiseOnce() {
    // Set-up of the library's global state must happen once, before the first handle.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    // No exception may cross back into libcurl; a short count makes it abort the transfer.
    try {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    } catch (...) {
        return 0;
    }
}

// Takes the easy handle off the multi handle before either is freed.
struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
};

} // namespace

Easy makeEasy() {
    initialiseOnce();
    return Easy(curl_easy_init());
}

Multi makeMulti() {
    initialiseOnce();
    return Multi(curl_multi_init());
}

void applyCommonOptions(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
    // These are the library's defaults; spelled out because they are what keeps a download
    // from a stranger's server out of the game folder. The CA store is the system's, the one
    // the library was built to use.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // No cookie engine is started (no CURLOPT_COOKIEFILE) and there is no cache. Content
    // encodings are not requested, so a body arrives exactly as the server stores it and its
    // digest is that of the file.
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

std::expected<Response, platform::Error>
get(const std::string& text, std::chrono::milliseconds limit, std::stop_token stop) {
    Url url = parseUrl(text);
    if (!url)
        return std::unexpected(networkError("not a URL: " + text));
    // Declared before the handles, which point into them until they are freed.
    Response response;
    char detail[CURL_ERROR_SIZE] = "";
    Easy easy = makeEasy();
    // Driven through a multi handle of its own so that a stop request can wake the wait at
    // once instead of at the library's next progress tick.
    MultiLoop loop(stop);
    if (!easy || !loop)
        return std::unexpected(networkError("out of memory"));

    applyCommonOptions(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_CURLU, url.get());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);

    if (curl_multi_add_handle(loop.handle(), easy.get()) != CURLM_OK)
        return std::unexpected(networkError("cannot start the request"));
    const Detach detach{loop.handle(), easy.get()};

    CURLcode result = CURLE_OK;
    const auto ended = loop.run([&](int running) -> std::expected<bool, platform::Error> {
        if (running)
            return true;
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(loop.handle(), &queued))
            if (message->msg == CURLMSG_DONE)
                result = message->data.result;
        return false;
    });
    if (!ended)
        return std::unexpected(ended.error());
    if (*ended == MultiLoop::End::stopped)
        return std::unexpected(cancelled("the request was cancelled"));
    if (result != CURLE_OK)
        return std::unexpected(networkError(describe(result, detail)));
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace vantorix::updater::http
