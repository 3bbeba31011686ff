// The signature file that vouches for a release, "version.json.sig" beside version.json. It is
// a JSON object:
//
//   {
//     "format": 1,
//     "key": "<16 hex: the id of the key that signed>",
//     "manifest": "<64 hex: SHA-256 of the exact bytes of version.json>",
//     "sequence": <whole number that grows with every release>,
//     "expires": "<YYYY-MM-DDTHH:MM:SSZ, UTC>",          (absent: never)
//     "signature": "<128 hex: Ed25519 signature over the signed text>"
//   }
//
// The signed text is five lines, each ending in "\n", built from the fields above:
//
//   vantorix signature 1
//   key <key>
//   manifest <manifest>
//   sequence <sequence in decimal, no leading zeros>
//   expires <expires, or "never">
//
// Every field is limited to digits, lower-case hex or the fixed date form, so no two sets of
// fields make the same text. Reading and writing it are pure, for tests to call on bytes.
#pragma once

#include "release/error.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::release {

// How far above the highest sequence a launcher installed a release's sequence may go. Larger
// jumps are a typo or a stolen key: accepted, they would put that floor out of reach of every
// later release.
inline constexpr std::uint64_t maxSequenceStep = std::uint64_t{1} << 32;

// The name of the signature file, beside version.json.
inline constexpr std::string_view signatureFileName = "version.json.sig";
// Larger than any signature file ever is; anything larger is refused unread.
inline constexpr std::size_t maxSignatureFile = 16 * 1024;

struct SignatureFile {
    std::string key;      // the signing key's id
    std::string manifest; // the digest of version.json
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> expires; // seconds since 1970 UTC; nothing: never
    std::vector<unsigned char> signature;

    bool operator==(const SignatureFile&) const = default;
};

// The text the signature is made over.
std::string signedText(const SignatureFile& file);

// Reads a signature file strictly; an error says in a few words what is wrong with it: tooLarge
// past maxSignatureFile, else malformed.
std::expected<SignatureFile, Error> parseSignatureFile(std::string_view bytes);

// The file's JSON text, ending in a line end.
std::string signatureFileText(const SignatureFile& file);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970, and back; the reading takes only that form,
// with a real date and time.
std::string utcText(std::int64_t seconds);
std::optional<std::int64_t> parseUtc(std::string_view text);

} // namespace vantorix::release
