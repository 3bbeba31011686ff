// SHA-256 over bytes that arrive in pieces, and the digest's text form.
#pragma once

#include "platform/owner.hpp"

#include <cstddef>
#include <openssl/evp.h>
#include <span>
#include <string>
#include <string_view>

namespace vantorix::release {

class Sha256 {
  public:
    Sha256();
    void update(std::span<const std::byte> bytes);
    // The digest as 64 lower-case hex characters. Call once; the object is spent afterwards.
    std::string finish();

  private:
    platform::Owner<EVP_MD_CTX, EVP_MD_CTX_free> context_;
};

// Two lower-case hex digits per byte, high nibble first, no separator.
std::string hexDigits(std::span<const unsigned char> bytes);

// The SHA-256 of `bytes` as 64 lower-case hex characters.
std::string sha256(std::span<const std::byte> bytes);

// Whether `text` has the shape of a computed digest: exactly 64 lower-case hex characters.
// (A manifest's entry rules are laxer about case; see validEntry.)
bool isDigestText(std::string_view text);

} // namespace vantorix::release
