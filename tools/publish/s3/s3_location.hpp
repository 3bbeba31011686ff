// Where in an S3-compatible store a publish goes, and the address of each object in it. Pure
// text work: nothing here touches the network.
#pragma once

#include "publish/error.hpp"

#include <string>
#include <string_view>

namespace vantorix::publish {

struct S3Location {
    std::string bucket;
    std::string prefix; // "" or "games/mygame": no "/" at either end

    // The object key of a path relative to the published folder ("js/app.js").
    std::string key(std::string_view relative) const;
    // "s3://bucket/prefix", as a user would write it.
    std::string text() const;
};

// Whether a destination or --check argument names a bucket rather than a folder or a URL.
bool isS3Url(std::string_view text);

// "s3://BUCKET" or "s3://BUCKET/PREFIX", a trailing "/" allowed. The bucket follows the
// store's naming rules (3-63 lower-case letters, digits, "." and "-", a letter or digit at
// each end); each folder of the prefix follows the launcher's rules for names, so that the
// URL players' launchers use needs no escaping. An error is a refusal, one line saying what is
// wrong.
Result<S3Location> parseS3Url(std::string_view text);

// "http://host[:port][/path]" or https, without a trailing "/"; anything else (another
// scheme, a query, credentials in it) is refused with one line saying why.
Result<std::string> parseEndpoint(std::string_view text);

// Whether requests to `endpoint` (as parseEndpoint gives it) travel unencrypted beyond this
// machine: an http:// endpoint whose host is not written as a loopback address (127.0.0.0/8
// in dotted form, "localhost" in any case, [::1]). Such requests would carry the access key id,
// the session token and every file readable on the way; a name that merely resolves to
// loopback counts as leaving.
bool leavesMachineInClear(std::string_view endpoint);

// The store's own endpoint for a region when none is given.
std::string defaultEndpoint(std::string_view region);

// Percent-encoding as request signing expects it: A-Z a-z 0-9 - _ . ~ kept, "/" kept when
// asked, every other byte as %XX in upper case.
std::string uriEncode(std::string_view text, bool keepSlash);

// The path-style address of `key` (bucket in the path, so that any store and any bucket name
// work): endpoint/bucket/key, then "?" and `query` when there is one. `query` must already be
// in canonical form: names in byte order, each written name=value with both encoded.
std::string objectUrl(std::string_view endpoint, const S3Location& location, std::string_view key,
                      std::string_view query = {});

// The public address of the published folder: what a launcher's update URL would be when the
// bucket is served straight from the endpoint.
std::string folderUrl(std::string_view endpoint, const S3Location& location);

} // namespace vantorix::publish
