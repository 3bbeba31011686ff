/*
 * Turns the bucket and endpoint a user typed into checked values, and builds object addresses from
 * them. parseS3Url and parseEndpoint do the refusing; key, objectUrl and folderUrl only join text,
 * and rely on a prefix without outer slashes and an endpoint without a trailing one. objectUrl
 * percent-encodes the key, while folderUrl copies the prefix as it stands and so depends on the
 * parser having admitted only names that need no escaping. No state is kept between calls.
 */
#include "publish/s3/s3_location.hpp"

#include "publish/names.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <netinet/in.h>
#include <optional>

namespace vantorix::publish {
namespace {

constexpr std::string_view scheme = "s3://";

bool lowerOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Gives the first rule the name breaks, or nothing when it may be used. The length test has to
// come before front() and back(), which need a name that is not empty.
std::optional<std::string> bucketProblem(std::string_view bucket) {
    if (bucket.empty())
        return "a bucket name is needed after s3://";
    if (bucket.size() < 3 || bucket.size() > 63)
        return "a bucket name has 3 to 63 characters";
    for (const char c : bucket)
        if (!lowerOrDigit(c) && c != '.' && c != '-')
            return "a bucket name may hold only a-z, 0-9, \".\" and \"-\"";
    if (!lowerOrDigit(bucket.front()) || !lowerOrDigit(bucket.back()))
        return "a bucket name begins and ends with a letter or a digit";
    return std::nullopt;
}

} // namespace

// With the prefix "games/mygame", "js/app.js" becomes "games/mygame/js/app.js". Without a prefix
// no "/" is put in front, since "/js/app.js" would be another key to the store.
std::string S3Location::key(std::string_view relative) const {
    if (prefix.empty())
        return std::string(relative);
    return prefix + "/" + std::string(relative);
}

std::string S3Location::text() const {
    return std::string(scheme) + bucket + (prefix.empty() ? "" : "/" + prefix);
}

bool isS3Url(std::string_view text) {
    return text.starts_with(scheme);
}

Result<S3Location> parseS3Url(std::string_view text) {
    const auto failure = [&](const std::string& why) {
        return std::unexpected(
            Error{Error::Kind::refused, "not a bucket: " + displayName(text) + ": " + why});
    };
    if (!isS3Url(text))
        return failure("it must begin with s3://");
    std::string_view rest = text.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    S3Location location;
    location.bucket = std::string(rest.substr(0, slash));
    if (const auto problem = bucketProblem(location.bucket))
        return failure(*problem);
    if (slash == std::string_view::npos)
        return location;
    std::string_view prefix = rest.substr(slash + 1);
    if (prefix.ends_with('/'))
        prefix.remove_suffix(1);
    if (prefix.empty())
        return location;
    // Empty folders ("a//b") are refused here although the launcher would take them: the
    // store keeps them as distinct keys, which is never what was meant.
    if (prefix.starts_with('/') || prefix.find("//") != std::string_view::npos ||
        !refusedPart(std::string(prefix) + "/x").empty())
        return failure("folder names in a prefix may hold only A-Z a-z 0-9 _ - . and may not "
                       "begin with \".\"");
    location.prefix = std::string(prefix);
    return location;
}

Result<std::string> parseEndpoint(std::string_view text) {
    const auto failure = [&](const std::string& why) {
        return std::unexpected(
            Error{Error::Kind::refused, "--endpoint " + displayName(text) + ": " + why});
    };
    std::string_view rest;
    if (text.starts_with("http://"))
        rest = text.substr(7);
    else if (text.starts_with("https://"))
        rest = text.substr(8);
    else
        return failure("it must begin with http:// or https://");
    // Still holds the port and anything before an "@". The search for "@" below looks at this
    // piece alone, so a path may contain one.
    const std::string_view host = rest.substr(0, rest.find('/'));
    if (host.empty())
        return failure("a host is needed");
    if (host.find('@') != std::string_view::npos)
        return failure("credentials go in AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, not in "
                       "the URL");
    if (text.find_first_of("?# \t") != std::string_view::npos)
        return failure("no query, fragment or space is allowed");
    std::string endpoint(text);
    while (endpoint.ends_with('/'))
        endpoint.pop_back();
    return endpoint;
}

// Doubt counts as leaving: an unclosed bracket, something other than a port after it, or a host
// that inet_pton cannot read all give true.
bool leavesMachineInClear(std::string_view endpoint) {
    constexpr std::string_view plain = "http://";
    if (!endpoint.starts_with(plain))
        return false;
    std::string_view authority = endpoint.substr(plain.size());
    authority = authority.substr(0, authority.find('/'));
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos ||
            (close + 1 < authority.size() && authority[close + 1] != ':'))
            return true;
        in6_addr address{};
        // For "[::1]:9000" the bracket closes at index 4, and three characters from index 1 give
        // "::1".
        const std::string host(authority.substr(1, close - 1));
        return ::inet_pton(AF_INET6, host.c_str(), &address) != 1 ||
               !IN6_IS_ADDR_LOOPBACK(&address);
    }
    const std::string host(authority.substr(0, authority.find(':')));
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold. Only the host is lowered; the other side is already in lower case.
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    if (std::ranges::equal(host, std::string_view("localhost"), {}, lower))
        return false;
    // inet_pton takes the four dotted numbers only, not the shorter forms that other readers
    // take (127.1, a single number): those are refused rather than guessed at.
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) != 1 ||
           (ntohl(address.s_addr) >> 24) != 127;
}

std::string defaultEndpoint(std::string_view region) {
    return "https://s3." + std::string(region) + ".amazonaws.com";
}

// Works on bytes, not characters: "é" in UTF-8 is two bytes and becomes "%C3%A9". The ranges are
// spelled out so that the locale has no say in what is kept.
std::string uriEncode(std::string_view text, bool keepSlash) {
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        if (unreserved || (keepSlash && c == '/')) {
            encoded += c;
            continue;
        }
        // Room for "%", two digits and the NUL. Without the cast a negative char would be widened
        // to FFFFFFC3 and cut to the wrong two digits.
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
        encoded += escape;
    }
    return encoded;
}

// An empty key gives "endpoint/bucket/", the address S3Exchange::begin uses for requests about the
// bucket itself.
std::string objectUrl(std::string_view endpoint, const S3Location& location, std::string_view key,
                      std::string_view query) {
    std::string url(endpoint);
    url += "/";
    url += location.bucket;
    url += "/";
    url += uriEncode(key, true);
    if (!query.empty()) {
        url += "?";
        url += query;
    }
    return url;
}

std::string folderUrl(std::string_view endpoint, const S3Location& location) {
    std::string url = std::string(endpoint) + "/" + location.bucket;
    if (!location.prefix.empty())
        url += "/" + location.prefix;
    return url;
}

} // namespace vantorix::publish
