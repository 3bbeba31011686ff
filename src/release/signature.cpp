/*
 * Turns signature file text into a SignatureFile and back, and builds the text the signature
 * covers. parseSignatureFile checks the exact shape of a member before storing it, which is why
 * signedText and signatureFileText can join the fields without escaping or checking them again.
 * Both write the expiry with utcText, and parseUtc accepts only a date that utcText writes back
 * unchanged, so a parsed expiry keeps its exact text. The signature is only decoded here, not
 * verified against a key.
 */
#include "release/signature.hpp"

#include "release/digest.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vantorix::release {
namespace {

using Json = nlohmann::json;

bool isLowerHex(std::string_view text, std::size_t size) {
    return text.size() == size && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Expects text that isLowerHex has passed: other characters give wrong bytes, not an error. "a3"
// gives 10 << 4 | 3 = 163.
std::vector<unsigned char> fromHex(std::string_view text) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return bytes;
}

// A member that must be a string; nothing when it is absent or of another type.
const std::string* stringMember(const Json& object, const char* name) {
    const auto found = object.find(name);
    // The pointer leads into `object`, so it is valid only while that document lives unchanged.
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                       : nullptr;
}

} // namespace

// A changed space, order or line end here would stop existing signatures from matching. The
// signature field takes no part, so this works before signing too.
std::string signedText(const SignatureFile& file) {
    return "vantorix signature 1\nkey " + file.key + "\nmanifest " + file.manifest + "\nsequence " +
           std::to_string(file.sequence) + "\nexpires " +
           (file.expires ? utcText(*file.expires) : "never") + "\n";
}

std::expected<SignatureFile, Error> parseSignatureFile(std::string_view bytes) {
    // Tested before parsing, so that an oversized input costs no JSON work.
    if (bytes.size() > maxSignatureFile)
        return std::unexpected(
            Error{Error::Kind::tooLarge,
                  "the signature file is too large (" + std::to_string(bytes.size()) + " bytes)"});
    const auto refuse = [](const char* why) {
        return std::unexpected(Error{Error::Kind::malformed, why});
    };
    // Without exceptions, broken JSON yields a discarded value, which is not an object either: the
    // next test refuses both.
    const Json document = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object())
        return refuse("the signature file is not a JSON object");

    const auto format = document.find("format");
    if (format == document.end() || !format->is_number_unsigned() || *format != 1)
        return refuse("the signature file is not of format 1");
    SignatureFile file;
    const std::string* key = stringMember(document, "key");
    if (!key || !isLowerHex(*key, 16))
        return refuse("the signature file names no key");
    file.key = *key;
    const std::string* manifest = stringMember(document, "manifest");
    if (!manifest || !isLowerHex(*manifest, 64))
        return refuse("the signature file has no manifest digest");
    file.manifest = *manifest;
    const auto sequence = document.find("sequence");
    // This also refuses negatives, fractions and integers past 64 bits, which the library reads as
    // floating point.
    if (sequence == document.end() || !sequence->is_number_unsigned())
        return refuse("the signature file has no sequence number");
    file.sequence = sequence->get<std::uint64_t>();
    // Only an absent member means "never"; one that is present but null or of another type is
    // refused.
    if (document.contains("expires")) {
        const std::string* expires = stringMember(document, "expires");
        if (!expires || !(file.expires = parseUtc(*expires)))
            return refuse("the signature file's expiry is not a UTC date");
    }
    const std::string* signature = stringMember(document, "signature");
    if (!signature || !isLowerHex(*signature, 128))
        return refuse("the signature file holds no Ed25519 signature");
    file.signature = fromHex(*signature);
    return file;
}

std::string signatureFileText(const SignatureFile& file) {
    // Written by hand rather than through the JSON library so that the members keep the
    // order in which a person reads them.
    std::string text = "{\n  \"format\": 1,\n  \"key\": \"" + file.key + "\",\n  \"manifest\": \"" +
                       file.manifest + "\",\n  \"sequence\": " + std::to_string(file.sequence) +
                       ",\n";
    // This line carries its own comma, so the JSON stays valid when it is left out.
    if (file.expires)
        text += "  \"expires\": \"" + utcText(*file.expires) + "\",\n";
    text += "  \"signature\": \"" + hexDigits(file.signature) + "\"\n}\n";
    return text;
}

std::string utcText(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    // Six ints of at most 11 characters, six separators and the NUL take 73 bytes.
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::optional<std::int64_t> parseUtc(std::string_view text) {
    // Exactly "YYYY-MM-DDTHH:MM:SSZ".
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i])
            return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    std::tm utc{};
    // tm counts years from 1900 and months from 0: "2024-03" becomes 124 and 2.
    utc.tm_year = number(0, 4) - 1900;
    utc.tm_mon = number(5, 2) - 1;
    utc.tm_mday = number(8, 2);
    utc.tm_hour = number(11, 2);
    utc.tm_min = number(14, 2);
    utc.tm_sec = number(17, 2);
    // A result of -1 is also the valid second before 1970, so the comparison below decides
    // instead. It refuses a leap second too: 23:59:60 writes back as the next midnight.
    const std::int64_t seconds = timegm(&utc);
    // timegm carries an impossible field into the next (February 30 becomes March 2); a real
    // date writes back as itself.
    if (utcText(seconds) != text)
        return std::nullopt;
    return seconds;
}

} // namespace vantorix::release
