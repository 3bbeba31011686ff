// The signature file and the keys, on bytes: the signed text, the strict reader, dates, and
// which key files a launcher accepts.
#include "release/digest.hpp"
#include "release/keys.hpp"
#include "release/signature.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace vantorix::test {
namespace {

using namespace release;
using ::testing::HasSubstr;

std::string digestOf(std::string_view bytes) {
    // The span only views the caller's characters, which need to last just for this call.
    return sha256(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// The tests below search the written form of this for exact pieces, such as the sequence 42 and
// the signature's leading "a5", so a change here must be made there too.
SignatureFile sampleFile() {
    SignatureFile file;
    file.key = "0123456789abcdef";
    // The digest of these twelve characters themselves, not of a file with that name; any
    // well-formed digest would do.
    file.manifest = digestOf("version.json");
    file.sequence = 42;
    file.expires = 1767225600; // 2026-01-01T00:00:00Z
    // The length of an Ed25519 signature, but not one made by a key: writing and reading the file
    // do not verify it.
    file.signature.assign(64, 0xa5);
    return file;
}

TEST(SignatureFile, TheSignedTextIsFiveFixedLines) {
    // Studios' own tools may check signatures too: this text is the format, not a detail.
    SignatureFile file = sampleFile();
    // The signature is left out, being made over this text. The newline that ends the last line is
    // part of it, so a tool that drops it would check other bytes.
    EXPECT_EQ(signedText(file), "vantorix signature 1\n"
                                "key 0123456789abcdef\n"
                                "manifest " +
                                    file.manifest +
                                    "\n"
                                    "sequence 42\n"
                                    "expires 2026-01-01T00:00:00Z\n");
    // Without an expiry the line stays and says "never", so the count of lines does not change.
    // The newline before it in the expected ending shows that it is a line of its own.
    file.expires.reset();
    EXPECT_THAT(signedText(file), ::testing::EndsWith("\nexpires never\n"));
}

TEST(SignatureFile, WhatIsWrittenReadsBackTheSame) {
    SignatureFile never = sampleFile();
    never.expires.reset();
    // The largest 64-bit unsigned value. It would come back changed if it passed through a signed
    // integer or a double, which rounds it up to the next power of two.
    never.sequence = 18446744073709551615u;
    for (const SignatureFile& file : {sampleFile(), never}) {
        const auto read = parseSignatureFile(signatureFileText(file));
        ASSERT_TRUE(read) << read.error().description << "\n" << signatureFileText(file);
        EXPECT_EQ(*read, file);
    }
}

TEST(SignatureFile, AnythingMalformedIsRefused) {
    const std::string text = signatureFileText(sampleFile());
    // Copies the good text and swaps the first place `from` occurs, so each case differs from a
    // readable file in one spot. The pieces looked for include the writer's single space after a
    // colon. If one is not there, replace throws after the EXPECT has named it, and the test ends.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        const auto at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return changed.replace(at, from.size(), to);
    };
    // The odd lengths are one off: a key of 15 digits, a manifest digest of 65, a signature of 63
    // bytes. The sequence 18446744073709551616 is one more than 64 bits hold, and 30 February has
    // the right form but is no day.
    const std::string cases[] = {
        "",
        "[]",
        text.substr(0, text.size() / 2), // truncated
        text + "x",                      // something after the object
        with("\"format\": 1", "\"format\": 2"),
        with("\"format\": 1", "\"format\": \"1\""),
        with("0123456789abcdef", "0123456789ABCDEF"),
        with("0123456789abcdef", "0123456789abcde"),
        with("\"manifest\": \"", "\"manifest\": \"0"),
        with("\"sequence\": 42", "\"sequence\": -1"),
        with("\"sequence\": 42", "\"sequence\": 42.0"),
        with("\"sequence\": 42", "\"sequence\": \"42\""),
        with("\"sequence\": 42", "\"sequence\": 18446744073709551616"),
        with("2026-01-01T00:00:00Z", "2026-02-30T00:00:00Z"),
        with("2026-01-01T00:00:00Z", "2026-01-01 00:00:00"),
        with("2026-01-01T00:00:00Z", "1767225600"),
        with("\"signature\": \"a5", "\"signature\": \""),
        with("\"signature\": \"a5", "\"signature\": \"A5"),
        std::string(maxSignatureFile + 1, ' ') + text, // valid JSON, but huge
    };
    for (const std::string& bytes : cases) {
        const auto file = parseSignatureFile(bytes);
        EXPECT_FALSE(file) << bytes.substr(0, 300);
        // The expected kind follows from the length alone, so the padded text must be turned away
        // as too large although its JSON is good. The guard is needed because error() may be asked
        // only of a refusal.
        if (!file)
            EXPECT_EQ(file.error().kind, bytes.size() > maxSignatureFile ? Error::Kind::tooLarge
                                                                         : Error::Kind::malformed)
                << bytes.substr(0, 300);
    }
}

TEST(SignatureFile, DatesAreReadInOneStrictForm) {
    // Leap years count: 29 February exists in 2024 and not in 2023. 1709251199 is the last second
    // of that day. Hour 24, a small "z", a written offset and a leading space are all refused,
    // though other date readers take some of them.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00z", std::nullopt},
        {"2024-01-01T00:00:00+00:00", std::nullopt},
        {" 2024-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(parseUtc(text), seconds) << text;
        // Asks whether there is a value, not whether it is zero, so 1970 with its 0 seconds is
        // also written back and compared.
        if (seconds) {
            EXPECT_EQ(utcText(*seconds), text);
        }
    }
}

TEST(Keys, ASignatureHoldsForItsOwnMessageAndKeyOnly) {
    const auto signer = PrivateKey::generate();
    const auto other = PrivateKey::generate();
    ASSERT_TRUE(signer && other);
    // The public half goes through its PEM text, as a key file would bring it, so the checks below
    // also cover that reading.
    const auto key = PublicKey::fromPem(signer->publicPem());
    ASSERT_TRUE(key) << key.error().description;
    EXPECT_EQ(key->id(), signer->id());
    EXPECT_EQ(key->id().size(), 16u);
    EXPECT_NE(signer->id(), other->id());

    const std::string message = signedText(sampleFile());
    const auto signature = signer->sign(message);
    // An ASSERT, because a byte of the signature is changed by its index below.
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(key->verifies(message, signature));
    std::string changed = message;
    // The last character is the newline, so this is the 'Z' of the expiry date: one bit turns it
    // into '['.
    changed[changed.size() - 2] ^= 1;
    EXPECT_FALSE(key->verifies(changed, signature));
    auto flipped = signature;
    flipped[10] ^= 0x40;
    EXPECT_FALSE(key->verifies(message, flipped));
    // The right message and a well-formed signature, but made by another key.
    EXPECT_FALSE(key->verifies(message, other->sign(message)));

    // The private key written out reads back as the same key.
    const auto again = PrivateKey::fromPem(signer->privatePem());
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(again->id(), signer->id());
    // Matching ids alone would not show that the private half survived; a new signature that the
    // first public key accepts does.
    EXPECT_TRUE(key->verifies(message, again->sign(message)));
}

TEST(Keys, EveryFileInTheFolderMustBeAnEd25519PublicKey) {
    const auto first = PrivateKey::generate();
    const auto second = PrivateKey::generate();
    ASSERT_TRUE(first && second);
    {
        TempFolder folder;
        // No key has been written yet: that gives an empty set, not an error.
        const auto none = TrustedKeys::load(folder / "keys");
        ASSERT_TRUE(none) << none.error().description;
        EXPECT_TRUE(none->empty());
        writeFile(folder / "keys" / "1-public-key.pem", first->publicPem());
        writeFile(folder / "keys" / "2-public-key.pem", second->publicPem());
        const auto both = TrustedKeys::load(folder / "keys");
        ASSERT_TRUE(both) << both.error().description;
        EXPECT_NE(both->find(first->id()), nullptr);
        EXPECT_NE(both->find(second->id()), nullptr);
        EXPECT_EQ(both->find("0000000000000000"), nullptr);
    }

    // Each of these beside a good key makes the whole folder an error that names the file:
    // a broken key must never quietly mean that releases are not checked.
    const std::string pem = first->publicPem();
    // The private key has its own message, unlike other text that is no public key.
    const std::pair<std::string, std::string> broken[] = {
        {"", "not a PEM public key"},
        {"just text\n", "not a PEM public key"},
        {pem.substr(0, pem.size() / 2), "not a PEM public key"},
        {first->privatePem(), "private key"},
        {"-----BEGIN PUBLIC KEY-----\n"
         "MCowBQYDK2VuAyEAsk0Lof4Lia5zyxiRodLJrTEu5XLMfpnkILC44G1bNxQ=\n"
         "-----END PUBLIC KEY-----\n",
         "not an Ed25519 key"}, // an X25519 key: the same size, another algorithm
    };
    for (const auto& [contents, why] : broken) {
        // A new folder for each case, so that one broken file cannot account for the next one's
        // error.
        TempFolder folder;
        writeFile(folder / "keys" / "1-good.pem", pem);
        writeFile(folder / "keys" / "2-bad.pem", contents);
        const auto keys = TrustedKeys::load(folder / "keys");
        ASSERT_FALSE(keys) << contents;
        EXPECT_EQ(keys.error().kind, Error::Kind::badKey) << contents;
        // The path must be that of the bad file, although a good key lies beside it.
        EXPECT_THAT(keys.error().description, HasSubstr((folder / "keys" / "2-bad.pem").string()));
        EXPECT_THAT(keys.error().description, HasSubstr(why));
    }
    TempFolder folder;
    // A folder among the keys is not skipped: it fails the load, as unreadable rather than as a
    // bad key.
    std::filesystem::create_directories(folder / "keys" / "sub");
    const auto keys = TrustedKeys::load(folder / "keys");
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind, Error::Kind::unreadable);
}

} // namespace
} // namespace vantorix::test
