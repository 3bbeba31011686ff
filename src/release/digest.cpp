/*
 * Computes SHA-256 through an OpenSSL digest context and writes it as hex. The constructor starts
 * the context, update() may then run many times, and finish() closes it once. Splitting the input
 * differently between update() calls does not change the digest.
 */
#include "release/digest.hpp"

#include <new>

namespace vantorix::release {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Neither call fails short of running out of memory: SHA-256 is always in the default
    // provider.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256::update(std::span<const std::byte> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
    // The buffer fits OpenSSL's largest digest; SHA-256 sets `length` to 32, which hexDigits()
    // turns into 64 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return hexDigits(std::span(digest, length));
}

std::string sha256(std::span<const std::byte> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string hexDigits(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // For 0xA7 the shift gives 10, so 'a', and the mask on the next line gives '7'.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

bool isDigestText(std::string_view text) {
    // Upper-case hex is refused, so text that passes can be compared character by character with
    // what finish() returns.
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace vantorix::release
