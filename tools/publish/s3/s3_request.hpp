// Signed requests to an S3-compatible store over libcurl. The library signs each request
// (Signature Version 4); the signed payload digest it does not compute for a streamed body is
// sent here as x-amz-content-sha256, so the store also checks that it received the bytes that
// were hashed.
#pragma once

#include "publish/error.hpp"
#include "platform/owner.hpp"
#include "platform/unique_fd.hpp"
#include "publish/s3/s3_credentials.hpp"
#include "publish/s3/s3_location.hpp"
#include "publish/s3/s3_protocol.hpp"
#include "net/http.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <curl/curl.h>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorix::publish {

// Where the requests go and what signs them. Never changes after construction, so the
// threads that make requests share it without a lock.
class S3Store {
  public:
    S3Store(std::string endpoint, S3Location location, S3Credentials credentials);

    const S3Location& location() const { return location_; }
    const std::string& endpoint() const { return endpoint_; }
    // The address of the object at `relative` under the prefix, with `query` (canonical).
    std::string url(std::string_view relative, std::string_view query = {}) const;
    // Makes the handle's request a signed one, with its payload digest; the token and the
    // digest go into `headers`, which the caller hands to the handle.
    void sign(CURL* easy, std::string_view payloadDigest, std::vector<std::string>& headers) const;

  private:
    std::string endpoint_;
    S3Location location_;
    S3Credentials credentials_;
    std::string provider_; // "aws:amz:REGION:s3"
};

struct S3Request {
    S3Request() = default;
    S3Request(std::string method, std::string relative)
        : method(std::move(method)), relative(std::move(relative)) {}

    std::string method;   // GET, PUT, POST or DELETE
    std::string relative; // the object's path under the prefix
    std::string query;    // canonical: names in byte order, each name=value, encoded
    // Addressed to the bucket itself (a listing), not to an object: `relative` is not used.
    bool bucketRoot = false;
    std::vector<std::string> headers; // signed with the rest: "Cache-Control: no-cache"
    // The body: `range` of `file` when a file is named, else `text`. `file` is a game file's
    // content path, opened with openGameFile.
    std::string text;
    std::filesystem::path file;
    PartRange range;
    // The body's SHA-256; taken from `text` when empty.
    std::string payloadDigest;
    // The whole exchange may take this long; no limit but the idle one when zero.
    std::chrono::milliseconds timeLimit{0};
};

struct S3Response {
    long status = 0;
    std::string body;
    std::string etag; // as sent, quotes included
    bool ok() const { return status >= 200 && status < 300; }
};

// What went over the wire, counted as each request ends. Read from other threads while
// requests run.
struct Traffic {
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> bytesSent{0};     // request lines, headers and bodies
    std::atomic<std::uint64_t> bodyBytesRead{0}; // handed to the library so far, for progress
};

// One request on an easy handle of its own; the caller adds handle() to its multi handle and
// drives it from this thread only.
class S3Exchange {
  public:
    static std::expected<std::unique_ptr<S3Exchange>, Error>
    begin(const S3Store& store, S3Request request, Traffic& traffic);
    S3Exchange(const S3Exchange&) = delete;
    S3Exchange& operator=(const S3Exchange&) = delete;
    ~S3Exchange() = default;

    CURL* handle() const { return easy_.get(); }
    const S3Request& request() const { return request_; }
    // The response once the library reports the transfer done with `result`. A transport
    // failure, or a body file that changed size meanwhile, is an error; any HTTP status is a
    // response for the caller to judge.
    std::expected<S3Response, Error> finish(CURLcode result);

  private:
    S3Exchange(S3Request request, Traffic& traffic)
        : request_(std::move(request)), traffic_(traffic) {}

    // libcurl's callbacks. None throws; each reports failure in the library's own way.
    static std::size_t onRead(char* buffer, std::size_t size, std::size_t count,
                              void* self) noexcept;
    static int onSeek(void* self, curl_off_t offset, int origin) noexcept;
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                                void* self) noexcept;

    S3Request request_;
    Traffic& traffic_;
    platform::UniqueFd file_;
    std::uint64_t position_ = 0; // within the body
    bool fileShrank_ = false;
    S3Response response_;
    bool bodyTooLarge_ = false;
    char detail_[CURL_ERROR_SIZE] = "";
    platform::Owner<curl_slist, curl_slist_free_all> headers_;
    // Last: the handle points into the fields above until it is freed.
    net::http::Easy easy_;
};

// One request on a multi handle of its own, so that a stop request ends it at once
// (cancelled).
std::expected<S3Response, Error> perform(const S3Store& store, S3Request request,
                                         std::stop_token stop, Traffic& traffic);

} // namespace vantorix::publish
