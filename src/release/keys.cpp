/*
 * Reads, makes and uses Ed25519 keys through OpenSSL. PEM text enters through the two fromPem()
 * functions, which parse it, check the key type and attach an id from keyIdOf().
 * TrustedKeys::load() builds a set of public keys from a folder, find() picks one by id, and
 * verifies() checks a signature with it. PrivateKey is the signing counterpart, and its id equals
 * that of the matching public key.
 */
#include "release/keys.hpp"

#include "release/digest.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace vantorix::release {
namespace {

namespace fs = std::filesystem;

using Bio = platform::Owner<BIO, BIO_free>;
using MdContext = platform::Owner<EVP_MD_CTX, EVP_MD_CTX_free>;

// No key file comes anywhere near this; a larger one is refused before it is read.
constexpr std::uintmax_t maxKeyFile = 64 * 1024;

// OpenSSL leaves its reasons in a queue per thread. They are not wanted here, and one left
// behind would be taken for the cause of a later failure on the same thread (a TLS handshake).
struct ClearErrors {
    // Runs on each way out of the scope, exceptions included. Declared first in a function, it is
    // destroyed last, after the OpenSSL handles declared below it are freed.
    ~ClearErrors() { ERR_clear_error(); }
};

// The BIO reads the caller's bytes in place without copying, so they must outlive it. The explicit
// length means the text needs no terminating null.
Bio readOnly(std::string_view bytes) {
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio)
        throw std::bad_alloc();
    return bio;
}

Error badKey(std::string description) {
    return {Error::Kind::badKey, std::move(description)};
}

// The PEM readers also accept other key types, such as RSA or EC, so a successful parse does not
// settle this.
bool isEd25519(EVP_PKEY* key) {
    return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
}

// With `secret` the private key is written without encryption, since no cipher or passphrase is
// passed.
std::string pemOf(EVP_PKEY* key, bool secret) {
    const ClearErrors clear;
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio)
        throw std::bad_alloc();
    const int written =
        secret ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PUBKEY(bio.get(), key);
    if (written != 1)
        throw std::bad_alloc(); // a memory BIO fails only when memory does
    char* data = nullptr;
    // `data` points into the BIO's own buffer, which goes away with `bio`; the returned string is
    // a copy made before that.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

// The id is the first 16 hex characters, or 8 bytes, of the SHA-256 of the 32 raw public key
// bytes. Only the public half goes in, so a private key and its public key share one id. Changing
// the hash or the length changes the ids that find() looks up. Empty when the raw key cannot be
// had.
std::string keyIdOf(EVP_PKEY* key) {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    // `size` goes in as the buffer's capacity and comes back as the number of bytes written.
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
        ERR_clear_error();
        return {};
    }
    Sha256 sha;
    sha.update(std::as_bytes(std::span(raw)));
    return sha.finish().substr(0, 16);
}

std::expected<PublicKey, Error> PublicKey::fromPem(std::string_view pem) {
    const ClearErrors clear;
    // Tested before parsing so that this mistake gets its own message. The fragment is the common
    // tail of "BEGIN PRIVATE KEY-----", "BEGIN ENCRYPTED PRIVATE KEY-----" and "BEGIN RSA PRIVATE
    // KEY-----", and it is sought anywhere, so a text holding both halves is refused too.
    if (pem.find("PRIVATE KEY-----") != std::string_view::npos)
        return std::unexpected(badKey("a private key; ship only the public key"));
    const Bio bio = readOnly(pem);
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return std::unexpected(badKey("not a PEM public key"));
    if (!isEd25519(key.get()))
        return std::unexpected(badKey("not an Ed25519 key"));
    // Taken in a statement of its own, while `key` still owns the handle: the order in which the
    // arguments below are evaluated is unspecified.
    std::string id = keyIdOf(key.get());
    return PublicKey(std::move(key), std::move(id));
}

// False covers both a signature that does not match and a failure inside OpenSSL.
// EVP_DigestVerify() can return negative values as well as 0, hence the comparisons with 1 rather
// than a plain truth test.
bool PublicKey::verifies(std::string_view message, std::span<const unsigned char> signature) const {
    const ClearErrors clear;
    const MdContext context(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself: no digest is named, and the message goes in whole.
    return context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// All or nothing: the first file that is not a usable public key fails the whole load, so no other
// files belong in the folder. A folder that does not exist gives an empty set, with which find()
// returns null for any id.
std::expected<TrustedKeys, Error> TrustedKeys::load(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return TrustedKeys();
    std::vector<fs::path> files;
    // increment(ec) reports a failure in the middle of the listing through `ec`, where ++ would
    // throw; the check after the loop picks it up.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        files.push_back(it->path());
    if (ec)
        return std::unexpected(
            Error{Error::Kind::unreadable, folder.string() + ": " + ec.message()});
    // In name order, so that the same folder always fails on the same file.
    std::ranges::sort(files);

    std::vector<PublicKey> keys;
    for (const fs::path& file : files) {
        const auto fail = [&](Error::Kind kind, const std::string& why) {
            return std::unexpected(Error{kind, file.string() + ": " + why});
        };
        const auto size = fs::file_size(file, ec);
        // `ec` from file_size() has to be looked at first, because is_regular_file() overwrites
        // it. A subfolder ends up here as well.
        if (ec || !fs::is_regular_file(file, ec))
            return fail(Error::Kind::unreadable, "not a readable key file");
        if (size > maxKeyFile)
            return fail(Error::Kind::tooLarge, "too large for a key file");
        std::ifstream in(file, std::ios::binary);
        const std::string pem(std::istreambuf_iterator<char>(in), {});
        // A file that could not be opened has failbit set without eofbit, and is reported here
        // rather than as a bad key.
        if (!in && !in.eof())
            return fail(Error::Kind::unreadable, "cannot be read");
        auto key = PublicKey::fromPem(pem);
        // Keeps the kind that fromPem() chose and puts the file's path in front of its
        // description.
        if (!key)
            return fail(key.error().kind, key.error().description);
        keys.push_back(std::move(*key));
    }
    return TrustedKeys(std::move(keys));
}

// The pointer refers to an element of `keys_`, so it must not be used after this object is gone.
// Null when no key has that id; with duplicates, the first in file-name order wins.
const PublicKey* TrustedKeys::find(std::string_view id) const {
    const auto found = std::ranges::find(keys_, id, &PublicKey::id);
    return found == keys_.end() ? nullptr : &*found;
}

std::expected<PrivateKey, Error> PrivateKey::generate() {
    const ClearErrors clear;
    // The two nulls select OpenSSL's default library context and no property query.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return std::unexpected(
            Error{Error::Kind::keyGeneration, "OpenSSL could not make an Ed25519 key"});
    std::string id = keyIdOf(key.get());
    return PrivateKey(std::move(key), std::move(id));
}

std::expected<PrivateKey, Error> PrivateKey::fromPem(std::string_view pem) {
    const ClearErrors clear;
    const Bio bio = readOnly(pem);
    // No passphrase callback: an encrypted key fails here rather than asking on a terminal.
    Pkey key(PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key)
        return std::unexpected(badKey("not an unencrypted PEM private key"));
    if (!isEd25519(key.get()))
        return std::unexpected(badKey("not an Ed25519 key"));
    std::string id = keyIdOf(key.get());
    return PrivateKey(std::move(key), std::move(id));
}

std::string PrivateKey::privatePem() const {
    return pemOf(key_.get(), true);
}

std::string PrivateKey::publicPem() const {
    return pemOf(key_.get(), false);
}

std::vector<unsigned char> PrivateKey::sign(std::string_view message) const {
    const ClearErrors clear;
    const MdContext context(EVP_MD_CTX_new());
    // An Ed25519 signature is 64 bytes. `size` tells OpenSSL the room available and returns the
    // length written, to which the vector is then cut.
    std::vector<unsigned char> signature(64);
    std::size_t size = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::bad_alloc(); // an Ed25519 key in hand signs unless memory runs out
    signature.resize(size);
    return signature;
}

} // namespace vantorix::release
