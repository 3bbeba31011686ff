// The studio's side of signed releases: making a key pair, and signing version.json.
#pragma once

#include "publish/error.hpp"
#include "publish/options.hpp"
#include "release/keys.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::publish {

// The key, the sequence and the expiry of one signed release.
struct Signer {
    release::PrivateKey key;
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> expires; // seconds since 1970 UTC
};

// Loads the key and settles the sequence: --sequence when given, else one more than the
// signature already in `outDir` (1 when there is none). A sequence not above the one already
// there is refused, since every launcher that installed that release would refuse it, and so
// is one above release::maxSequenceStep, which a new player's launcher would refuse (refused
// errors; a key that cannot be read is a file error).
Result<Signer> prepareSigner(const SigningOptions& options, const std::filesystem::path& outDir);

// The signature file for a manifest whose exact bytes are `manifestText`.
std::string signatureFor(const Signer& signer, std::string_view manifestText);

// --new-key: makes DIR (when needed), DIR/private-key.pem with mode 0600 and
// DIR/public-key.pem, never replacing a file. Returns the exit status: 0 done, 1 a file could
// not be written, 2 a key is already there.
int runNewKey(const NewKeyOptions& options);

} // namespace vantorix::publish
