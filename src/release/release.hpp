// A release as it arrived: what its manifest says, the exact bytes of version.json, and the
// signature that vouched for them. The check and the signature make one; the install keeps the
// bytes and the signature beside the files they describe.
#pragma once

#include "release/manifest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vantorix::release {

// The signature file that vouched for a manifest (signature.hpp), as fetched, and the key and
// sequence number it carries.
struct ManifestSignature {
    std::string file;
    std::uint64_t sequence = 0;
    std::string key;

    bool operator==(const ManifestSignature&) const = default;
};

struct Release {
    Release() = default;
    // A release made in memory: no document to keep, no signature.
    Release(Manifest manifest) : manifest(std::move(manifest)) {}
    Release(Manifest manifest, std::string document, std::optional<ManifestSignature> signature)
        : manifest(std::move(manifest)), document(std::move(document)),
          signature(std::move(signature)) {}

    Manifest manifest;
    // The bytes of version.json exactly as fetched; empty for a release made in memory.
    std::string document;
    // When releases are signed, the signature that vouched for `document`.
    std::optional<ManifestSignature> signature;
};

} // namespace vantorix::release
