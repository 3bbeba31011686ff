/*
 * Sends one signed request with libcurl and gives back the store's status, body and ETag. perform
 * waits for it: S3Exchange::begin prepares an easy handle, the multi loop drives it until it ends
 * or a stop is asked for, and finish turns the outcome into a response or an error. Meanwhile
 * libcurl calls onRead, onSeek, onBody and onHeader with a raw pointer to the exchange, which
 * therefore lives on the heap and must outlast the transfer. A callback cannot return an Error, so
 * it leaves a flag that finish looks at before libcurl's own result.
 */
#include "publish/s3/s3_request.hpp"

#include "publish/game_file.hpp"
#include "net/errors.hpp"
#include "net/limits.hpp"
#include "net/multi_loop.hpp"
#include "release/digest.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

namespace vantorix::publish {
namespace {

// A request may go this long without a byte moving either way; the store can take a while to
// answer a request that joins many parts.
constexpr std::chrono::seconds idleLimit{120};
// The most of an answer that is kept: version.json of a very large game, or an XML answer.
constexpr std::size_t answerLimit = 512 * mebibyte;

// Takes the easy handle off the multi handle before either is freed.
struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
};

// For header names, whose case varies between servers. The size is compared first because
// std::equal would otherwise read past the end of a short line.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

// provider_ reads the region from the member, as the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so credentials_ has to stay declared
// before provider_. For the region eu-west-1 the result is "aws:amz:eu-west-1:s3".
S3Store::S3Store(std::string endpoint, S3Location location, S3Credentials credentials)
    : endpoint_(std::move(endpoint)), location_(std::move(location)),
      credentials_(std::move(credentials)), provider_("aws:amz:" + credentials_.region + ":s3") {}

std::string S3Store::url(std::string_view relative, std::string_view query) const {
    return objectUrl(endpoint_, location_, location_.key(relative), query);
}

// Computes no signature itself: libcurl makes it when the request goes out, from the options set
// here and the header list. `headers` must therefore be handed to the handle after this call. The
// digest travels as a header because a file's body is read in pieces while it is sent, too late to
// be hashed for the signature.
void S3Store::sign(CURL* easy, std::string_view payloadDigest,
                   std::vector<std::string>& headers) const {
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, provider_.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, credentials_.accessKeyId.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, credentials_.secretAccessKey.reveal().c_str());
    // The library signs every header it is given, so these two are covered too.
    headers.push_back("x-amz-content-sha256: " + std::string(payloadDigest));
    if (!credentials_.sessionToken.empty())
        headers.push_back("x-amz-security-token: " + credentials_.sessionToken);
    // A redirect would have to be signed for another address: the store is told exactly
    // where to be reached (--endpoint, --region) instead.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
}

// Prepares the request without sending anything; it starts once the handle is added to a multi
// handle.
std::expected<std::unique_ptr<S3Exchange>, Error>
S3Exchange::begin(const S3Store& store, S3Request request, Traffic& traffic) {
    // Built before the request is moved into the exchange below. A request for the bucket root has
    // an empty key, without even the prefix.
    const std::string url = request.bucketRoot ? objectUrl(store.endpoint(), store.location(),
                                                           std::string_view(), request.query)
                                               : store.url(request.relative, request.query);
    std::unique_ptr<S3Exchange> exchange(new S3Exchange(std::move(request), traffic));
    // From here on the exchange's own request is the one to use; the parameter has been moved
    // from.
    S3Request& r = exchange->request_;
    if (!r.file.empty()) {
        // Opened before anything is sent, so a missing file costs no request. A body that is sent
        // again is read through this same descriptor.
        auto file = openGameFile(r.file, r.file);
        if (!file)
            return std::unexpected(file.error());
        exchange->file_ = std::move(*file);
    } else {
        // The range covers the whole text, so onRead and onSeek can count within range.length for
        // both kinds of body. A request without a body gets a length of 0.
        r.range = {0, r.text.size()};
    }
    // Only the text is hashed here. A request that sends a file must bring its own digest, and its
    // range as well.
    if (r.payloadDigest.empty()) {
        release::Sha256 sha;
        sha.update(std::as_bytes(std::span(r.text.data(), r.text.size())));
        r.payloadDigest = sha.finish();
    }
    exchange->easy_ = net::http::makeEasy();
    if (!exchange->easy_)
        return std::unexpected(connectionError("out of memory"));

    CURL* easy = exchange->easy_.get();
    net::http::applyCommonOptions(easy, url);
    std::vector<std::string> headers = r.headers;
    store.sign(easy, r.payloadDigest, headers);
    for (const std::string& header : headers) {
        // On failure the list held so far is untouched and still belongs to headers_, which frees
        // it with the exchange.
        curl_slist* grown = curl_slist_append(exchange->headers_.get(), header.c_str());
        if (!grown)
            return std::unexpected(connectionError("out of memory"));
        // Once the list has an entry, `grown` is the very pointer headers_ holds. Without the
        // release, reset would free the list it has just been given.
        exchange->headers_.release();
        exchange->headers_.reset(grown);
    }
    // libcurl keeps this pointer without copying the list, so the exchange owns the list until the
    // transfer is over. The URL is copied, so that string may go at the end of this function.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange->headers_.get());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (r.method == "PUT" || r.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        // With the length known beforehand the body goes out under a Content-Length instead of in
        // chunks. A POST without a body states 0.
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.range.length));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, exchange.get());
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, exchange.get());
        // An upload is a PUT to the library; a POST is the same body under another name.
        if (r.method == "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "POST");
    } else {
        // Any other method, DELETE for one, is sent as a GET under another name and carries no
        // body.
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (r.method != "GET")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->detail_);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(net::connectLimit.count()));
    // Gives up when the speed stays below one byte a second for idleLimit. A large upload may thus
    // take as long as it needs while bytes still move.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idleLimit.count()));
    // A limit on the whole request applies only when it asks for one; at zero the option is left
    // alone, which to libcurl means no limit.
    if (r.timeLimit.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeLimit.count()));
    return exchange;
}

std::size_t S3Exchange::onRead(char* buffer, std::size_t size, std::size_t count,
                               void* self) noexcept {
    auto& exchange = *static_cast<S3Exchange*>(self);
    const S3Request& r = exchange.request_;
    // The subtraction cannot wrap: onRead moves position_ by no more than what is left, and onSeek
    // refuses an offset beyond the length. Nothing left gives 0, which tells libcurl that the body
    // is complete.
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(size * count, r.range.length - exchange.position_));
    if (wanted == 0)
        return 0;
    std::size_t got = 0;
    if (r.file.empty()) {
        std::memcpy(buffer, r.text.data() + exchange.position_, wanted);
        got = wanted;
    } else {
        for (;;) {
            // pread takes its place in the file from position_ alone, so a rewind need not move
            // the descriptor. In a part that starts at 16777216, position 65536 is read from
            // 16842752.
            const ssize_t read = ::pread(exchange.file_.get(), buffer, wanted,
                                         static_cast<off_t>(r.range.offset + exchange.position_));
            // A signal arrived before any byte was read; the file itself is fine, so the read is
            // repeated.
            if (read < 0 && errno == EINTR)
                continue;
            if (read <= 0) {
                // The file ended before the bytes that were hashed: it changed meanwhile.
                exchange.fileShrank_ = read == 0;
                // A read that failed ends here too, but with the flag false, so finish reports the
                // aborted transfer instead of a changed file.
                return CURL_READFUNC_ABORT;
            }
            // Fewer bytes than wanted are no fault: libcurl asks again and the next call continues
            // from position_.
            got = static_cast<std::size_t>(read);
            break;
        }
    }
    exchange.position_ += got;
    // Bytes read again after a rewind are counted again. Relaxed order is enough for a counter
    // that guards no other data.
    exchange.traffic_.bodyBytesRead.fetch_add(got, std::memory_order_relaxed);
    return got;
}

int S3Exchange::onSeek(void* self, curl_off_t offset, int origin) noexcept {
    // The library rewinds when it must send the body again: on a connection that closed under
    // it, or after the store refused to continue.
    auto& exchange = *static_cast<S3Exchange*>(self);
    // The offset counts from the start of the range, not of the file, and may equal its length,
    // which means the end.
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > exchange.request_.range.length)
        return CURL_SEEKFUNC_CANTSEEK;
    exchange.position_ = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::size_t S3Exchange::onBody(char* data, std::size_t size, std::size_t count,
                               void* self) noexcept {
    auto& exchange = *static_cast<S3Exchange*>(self);
    try {
        // Tested before appending, so the body kept never exceeds the limit. Returning fewer bytes
        // than were given makes libcurl end the transfer with a write error, and the flag lets
        // finish name the real cause.
        if (exchange.response_.body.size() + size * count > answerLimit) {
            exchange.bodyTooLarge_ = true;
            return 0;
        }
        exchange.response_.body.append(data, size * count);
        return size * count;
    } catch (...) {
        // No exception may pass through libcurl's C code. Being short of memory sets no flag, so
        // finish reports it as the failed write.
        return 0;
    }
}

std::size_t S3Exchange::onHeader(char* data, std::size_t size, std::size_t count,
                                 void* self) noexcept {
    auto& exchange = *static_cast<S3Exchange*>(self);
    const std::string_view line(data, size * count);
    try {
        // A "100 Continue" comes before the real answer; only the last answer's tag counts.
        if (line.starts_with("HTTP/")) {
            exchange.response_.etag.clear();
        } else if (startsWithNoCase(line, "etag:")) {
            // Five characters are "etag:". The line still has its CR LF, which is trimmed with the
            // blanks, but the quotes around the tag stay: completeMultipartBody has to send it
            // back just as it came.
            std::string_view value = line.substr(5);
            const auto blank = [](char c) {
                return c == ' ' || c == '\t' || c == '\r' || c == '\n';
            };
            while (!value.empty() && blank(value.front()))
                value.remove_prefix(1);
            while (!value.empty() && blank(value.back()))
                value.remove_suffix(1);
            exchange.response_.etag = std::string(value);
        }
        // Lines of no interest must be reported as taken in full too, or libcurl would end the
        // transfer.
        return size * count;
    } catch (...) {
        return 0;
    }
}

// Call it once, after the transfer has ended: the response is moved out. An error means that no
// usable answer came.
std::expected<S3Response, Error> S3Exchange::finish(CURLcode result) {
    CURL* easy = easy_.get();
    curl_off_t requestSize = 0;
    curl_off_t uploaded = 0;
    long headerBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &headerBytes);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    requestSize = headerBytes + uploaded;
    // Counted before the outcome is looked at, so failed requests are in the totals as well.
    traffic_.requests.fetch_add(1, std::memory_order_relaxed);
    traffic_.bytesSent.fetch_add(static_cast<std::uint64_t>(requestSize),
                                 std::memory_order_relaxed);

    // The flags come before `result`: the callback that set one also made libcurl fail, and its
    // own message would only speak of an aborted read or a failed write.
    if (fileShrank_)
        return std::unexpected(
            Error{Error::Kind::file,
                  request_.file.string() + ": the file changed while it was being published"});
    if (bodyTooLarge_)
        return std::unexpected(connectionError("the store's answer is too large"));
    if (result != CURLE_OK)
        return std::unexpected(connectionError(net::http::describe(result, detail_)));
    // A 403 or a 404 arrives here as well, since libcurl counts any complete answer as success.
    // Judging the status is left to the caller.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_.status);
    return std::move(response_);
}

std::expected<S3Response, Error> perform(const S3Store& store, S3Request request,
                                         std::stop_token stop, Traffic& traffic) {
    auto exchange = S3Exchange::begin(store, std::move(request), traffic);
    if (!exchange)
        return std::unexpected(exchange.error());
    net::MultiLoop loop(stop);
    if (!loop)
        return std::unexpected(connectionError("out of memory"));
    if (curl_multi_add_handle(loop.handle(), (*exchange)->handle()) != CURLM_OK)
        return std::unexpected(connectionError("cannot start the request"));
    // Locals are destroyed in reverse order, so this must stay declared after `loop` and
    // `exchange`. It then runs first on every return below, a stop in mid-transfer included.
    const Detach detach{loop.handle(), (*exchange)->handle()};

    CURLcode result = CURLE_OK;
    // The loop goes on for as long as this gives true. Once no transfer is running, the result of
    // the one that ended is picked up for finish.
    const auto ended = loop.run([&](int running) -> std::expected<bool, net::Error> {
        if (running)
            return true;
        if (const auto ended = loop.takeEnded())
            result = *ended;
        return false;
    });
    if (!ended)
        return std::unexpected(fromNet(ended.error()));
    // A stopped request does not reach finish, so the traffic totals leave it out, apart from the
    // body bytes onRead has already counted.
    if (*ended == net::MultiLoop::End::stopped)
        return std::unexpected(interruptedError());
    return (*exchange)->finish(result);
}

} // namespace vantorix::publish
