// Ed25519 keys, the one kind that signs releases: the public keys a launcher ships and trusts,
// and the private key a studio signs with. All through OpenSSL's EVP interface.
#pragma once

#include "platform/owner.hpp"
#include "release/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::release {

using Pkey = platform::Owner<EVP_PKEY, EVP_PKEY_free>;

// The name a key goes by in a signature file: the first 8 bytes of the SHA-256 of its raw
// 32-byte public key, as 16 lower-case hex characters. Both halves of a pair share it.
std::string keyIdOf(EVP_PKEY* key);

// One public key that may vouch for a release.
class PublicKey {
  public:
    // A PEM "PUBLIC KEY" block holding an Ed25519 key. A badKey error says what is wrong in a
    // few words (not PEM, another kind of key, a private key).
    static std::expected<PublicKey, Error> fromPem(std::string_view pem);

    const std::string& id() const { return id_; }
    // Whether `signature` is this key's Ed25519 signature over exactly `message`.
    bool verifies(std::string_view message, std::span<const unsigned char> signature) const;

  private:
    PublicKey(Pkey key, std::string id) : key_(std::move(key)), id_(std::move(id)) {}
    Pkey key_;
    std::string id_;
};

// The public keys shipped with the launcher. Several may be trusted at once, so that a studio
// can move to a new key over two releases. With none, releases are not signed and none is
// asked for.
class TrustedKeys {
  public:
    TrustedKeys() = default;
    explicit TrustedKeys(std::vector<PublicKey> keys) : keys_(std::move(keys)) {}

    // Every file in `folder` must be one public key; a missing or empty folder trusts none.
    // An error names the first file that is not a key, and why: unreadable for the folder or
    // a file that cannot be read, tooLarge for a file past any key's size, else badKey.
    static std::expected<TrustedKeys, Error> load(const std::filesystem::path& folder);

    bool empty() const { return keys_.empty(); }
    // The key with this id; null when none is trusted under it.
    const PublicKey* find(std::string_view id) const;

  private:
    std::vector<PublicKey> keys_;
};

// A studio's private key, for vantorix-publish.
class PrivateKey {
  public:
    // A fresh Ed25519 pair; keyGeneration when the crypto library cannot make one.
    static std::expected<PrivateKey, Error> generate();
    // A PEM "PRIVATE KEY" block (unencrypted PKCS #8) holding an Ed25519 key; else badKey.
    static std::expected<PrivateKey, Error> fromPem(std::string_view pem);

    const std::string& id() const { return id_; }
    std::string privatePem() const;
    std::string publicPem() const;
    // The 64-byte Ed25519 signature over `message`.
    std::vector<unsigned char> sign(std::string_view message) const;

  private:
    PrivateKey(Pkey key, std::string id) : key_(std::move(key)), id_(std::move(id)) {}
    Pkey key_;
    std::string id_;
};

} // namespace vantorix::release
