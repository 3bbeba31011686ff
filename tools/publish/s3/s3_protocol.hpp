// The pure steps of talking to an S3-compatible store: how a large file is cut into parts,
// the body that joins them, the body that removes many objects at once, and reading the
// store's XML answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorix::publish {

inline constexpr std::uint64_t mebibyte = 1024 * 1024;
// Files of this size and more go up in parts: a failed part is sent again alone, and the
// parts of one file travel side by side.
inline constexpr std::uint64_t multipartThreshold = 64 * mebibyte;
inline constexpr std::uint64_t partSize = 16 * mebibyte;
// The store allows no more parts than this to one object; larger files get larger parts.
inline constexpr std::uint64_t maxParts = 10000;

// The SHA-256 of no bytes, the signed payload of a request without a body.
inline constexpr std::string_view emptyPayloadDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct PartRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const PartRange&, const PartRange&) = default;
};

bool needsMultipart(std::uint64_t size);

// The parts of a file of `size` bytes, in order: partSize each (a whole number of mebibytes
// more when the file would need more than maxParts), the last one shorter.
std::vector<PartRange> planParts(std::uint64_t size);

// The CompleteMultipartUpload body for parts 1, 2, ... with these ETags, as the store sent them.
std::string completeMultipartBody(std::span<const std::string> etags);

// The most keys one DeleteObjects request may name.
inline constexpr std::size_t deleteBatchLimit = 1000;

// The DeleteObjects body that removes `keys` (whole keys, prefix and all), in quiet mode: the
// answer names only the keys that were not removed.
std::string deleteObjectsBody(std::span<const std::string> keys);

// The Content-MD5 header's value for a body: its MD5 in base64, which a DeleteObjects request
// must carry.
std::string contentMd5(std::string_view body);

// A key that a DeleteObjects request did not remove, with the store's code and message.
struct DeleteFailure {
    std::string key;
    std::string code;
    std::string message;
    friend bool operator==(const DeleteFailure&, const DeleteFailure&) = default;
};

// Reads a DeleteObjects answer: the keys it names as not removed, none when every key went.
// Nothing when the answer is not a DeleteResult or an entry lacks its key.
std::optional<std::vector<DeleteFailure>> parseDeleteFailures(std::string_view xml);

// The text of the first element named `name` (no attributes expected), with the five XML
// entities and numeric character references decoded; nothing when there is none.
std::optional<std::string> xmlElement(std::string_view xml, std::string_view name);

// One page of a ListObjectsV2 answer: each object's key and size, and the token that asks for
// the next page when the listing goes on.
struct Listing {
    std::vector<std::pair<std::string, std::uint64_t>> objects;
    std::optional<std::string> next;
};

// Reads a ListObjectsV2 answer; nothing when an entry lacks its key or a readable size.
std::optional<Listing> parseListing(std::string_view xml);

// One line for a request the store refused: "HTTP 403 SignatureDoesNotMatch: <its message>",
// and, for the codes that come from a wrong setting, which setting to look at. The store's
// answer never holds the secret key, and neither does the line.
std::string describeRefusal(long status, std::string_view body);

// "AccessDenied: <its message>" for a code and message of the store's, kept to one line,
// with the setting to look at as describeRefusal gives it.
std::string describeStoreCode(std::string_view code, std::string_view message);

// Whether a request that failed this way may succeed when sent again: the store's own faults
// and throttling, and a request it timed out.
bool worthRetrying(long status, std::string_view body);

} // namespace vantorix::publish
