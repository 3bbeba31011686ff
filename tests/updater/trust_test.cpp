// Signed releases against a real server (nginx on loopback): a launcher that trusts a key
// takes only a manifest that key signed, for exactly the bytes served, not expired and not
// older than what it installed before. Every hostile case leaves the live folder as it was and
// fetches no game file.
#include "nginx.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "release/signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::PrivateKey;
using updater::Updater;

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The signature file that `key` makes for `manifest`, as vantorix-publish writes it.
std::string signatureOf(const PrivateKey& key, const std::string& manifest, std::uint64_t sequence,
                        std::optional<std::int64_t> expires = {}) {
    release::SignatureFile file;
    file.key = key.id();
    file.manifest = digestOf(manifest);
    file.sequence = sequence;
    file.expires = expires;
    file.signature = key.sign(release::signedText(file));
    return release::signatureFileText(file);
}

class Signed : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(exe, "the launcher");
        stamp = stampOf(exe);
        writeFile(root / "keys" / "1-public-key.pem", studio.publicPem());
        keys = std::make_shared<const release::TrustedKeys>(
            release::TrustedKeys::load(root / "keys").value());
        plant(root / "bundled", {{"a.js", "a0"}});
        plant(live, {{"a.js", "a1"}, {".version", "1"}, {".bundle", stamp}});
        writeFile(dir / "update-sequence", "5");
        plant(nginx.root(), next);
    }

    Updater updater(bool signing = true) const {
        return Updater(root / "bundled", dir, nginx.origin(),
                       std::make_shared<platform::FileManager>(), exe, {},
                       signing ? keys : nullptr);
    }

    // A launcher built with the public keys of `signers`.
    Updater trusting(const std::vector<const PrivateKey*>& signers) const {
        std::vector<release::PublicKey> publicKeys;
        for (const PrivateKey* signer : signers)
            publicKeys.push_back(release::PublicKey::fromPem(signer->publicPem()).value());
        return Updater(root / "bundled", dir, nginx.origin(),
                       std::make_shared<platform::FileManager>(), exe, {},
                       std::make_shared<const release::TrustedKeys>(std::move(publicKeys)));
    }

    // Serves `manifest` as version.json and `signature` beside it (nothing: no such file).
    void serve(const std::string& manifest, const std::optional<std::string>& signature) {
        writeFile(nginx.root() / "version.json", manifest);
        fs::remove(nginx.root() / "version.json.sig");
        if (signature)
            writeFile(nginx.root() / "version.json.sig", *signature);
    }

    // What a launcher start does with the answer: check, then update when a manifest comes.
    // Returns the manifest and, when there is none, why: the text of the launcher's one
    // "[update]" line.
    std::pair<std::optional<release::Manifest>, std::vector<std::string>>
    start(const Updater& updater) {
        auto outcome = updater.check();
        if (!outcome)
            return {std::nullopt, {outcome.error().description}};
        if (!*outcome)
            return {std::nullopt, {}};
        (void)updater.apply(**outcome, updater.changed((*outcome)->manifest).value(),
                            [](std::int64_t) {});
        return {std::move((*outcome)->manifest), {}};
    }

    // The paths requested from nginx since `from` requests, once `count` have been logged.
    std::vector<std::string> requestsSince(std::size_t from, std::size_t count) const {
        std::vector<std::string> paths;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        do {
            paths.clear();
            std::ifstream in(nginx.accessLog());
            for (std::string line; std::getline(in, line);) {
                const auto start = line.find("\"GET ") + 5;
                paths.push_back(line.substr(start, line.find(' ', start) - start));
            }
            if (paths.size() >= from + count)
                break;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < deadline);
        paths.erase(paths.begin(),
                    paths.begin() + static_cast<std::ptrdiff_t>(std::min(from, paths.size())));
        return paths;
    }

    TempFolder root;
    const fs::path dir = root / "data";
    const fs::path live = dir / "game";
    const fs::path exe = root / "launcher";
    std::string stamp;
    Nginx nginx;
    const PrivateKey studio = PrivateKey::generate().value();
    std::shared_ptr<const release::TrustedKeys> keys;
    // The next release's files, on the server, and its manifest.
    const Tree next = {{"a.js", "a2"}, {"b.js", "b2"}};
    const std::string manifest =
        manifestDocument("2", {{"/a.js", digestOf("a2")}, {"/b.js", digestOf("b2")}});
};

TEST_F(Signed, EveryHostileAnswerLeavesTheLiveFolderAloneAndFetchesNoGameFile) {
    const PrivateKey stranger = PrivateKey::generate().value();
    const std::string otherGame = manifestDocument("7.0", {{"/a.js", digestOf("other")}});
    const std::string good = signatureOf(studio, manifest, 6);
    std::string changedByte = manifest;
    changedByte[changedByte.find(digestOf("b2")) + 3] ^= 1; // still a valid manifest
    std::string forged = good;
    forged.replace(forged.find("\"sequence\": 6"), 13, "\"sequence\": 9");
    const std::string older = manifestDocument("1.5", {{"/a.js", digestOf("a2")}});

    struct Case {
        const char* row;
        std::string manifest;
        std::optional<std::string> signature; // nothing: no signature file
        std::string reason;                   // in the one "[update]" line
    };
    const Case cases[] = {
        {"a changed byte in version.json", changedByte, good, "other contents of version.json"},
        {"a signature from an unknown key", manifest, signatureOf(stranger, manifest, 6),
         "does not trust"},
        {"a replayed older signature and manifest", older, signatureOf(studio, older, 4),
         "sequence 4 is older than the installed sequence 5"},
        {"a truncated signature file", manifest, good.substr(0, good.size() - 20),
         "not a JSON object"},
        {"a huge signature file", manifest, std::string(4 << 20, ' ') + good,
         "the body is larger than 16 KiB"},
        {"an expired signature", manifest, signatureOf(studio, manifest, 6, now() - 60),
         "expired on"},
        {"a missing signature", manifest, std::nullopt, "HTTP 404"},
        {"another game's manifest with its own signature", otherGame,
         signatureOf(stranger, otherGame, 6), "does not trust"},
        {"this game's manifest with the signature of another game by the same studio", manifest,
         signatureOf(studio, otherGame, 6), "other contents of version.json"},
        {"a signed field changed after signing", manifest, forged, "not valid for key"},
        // One typo in a studio's sequence, or one stolen key, must not raise the floor out of
        // every later release's reach.
        {"a sequence more than 2^32 above the installed one", manifest,
         signatureOf(studio, manifest, 5 + (std::uint64_t{1} << 32) + 1),
         "sequence 4294967302 is more than 4294967296 above the installed sequence 5"},
        {"the largest sequence there is", manifest,
         signatureOf(studio, manifest, std::numeric_limits<std::uint64_t>::max()),
         "more than 4294967296 above the installed sequence 5"},
    };
    for (const Case& c : cases) {
        serve(c.manifest, c.signature);
        const auto before = snapshot(dir);
        const std::size_t requested = requestsSince(0, 0).size();

        const auto [manifest, lines] = start(updater());
        EXPECT_EQ(manifest, std::nullopt) << c.row;
        ASSERT_EQ(lines.size(), 1u) << c.row;
        EXPECT_THAT(lines[0], ::testing::StartsWith("refused the manifest: ")) << c.row;
        EXPECT_THAT(lines[0], ::testing::HasSubstr(c.reason)) << c.row;
        EXPECT_EQ(snapshot(dir), before) << c.row << ": " << describe(snapshot(dir));
        EXPECT_EQ(requestsSince(requested, 2),
                  (std::vector<std::string>{"/version.json", "/version.json.sig"}))
            << c.row;
    }
}

TEST_F(Signed, AValidReleaseGoesLiveWithItsSignatureAndRaisesTheSequence) {
    const std::string signature = signatureOf(studio, manifest, 6, now() + 3600);
    serve(manifest, signature);
    const auto [installed, lines] = start(updater());
    ASSERT_TRUE(installed);
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(snapshot(live), (Tree{{"a.js", "a2"},
                                    {"b.js", "b2"},
                                    {".version", "2"},
                                    {".bundle", stamp},
                                    {".manifest", manifest},
                                    {".signature", signature}}));
    // The floor belongs to the key that signed; the bare number before it is taken into it.
    EXPECT_EQ(readFile(dir / "update-sequence"), studio.id() + " 6\n");

    // The same release at the next start: an equal sequence passes, and the version is
    // already installed.
    const auto next = updater().check();
    ASSERT_TRUE(next) << next.error().description;
    EXPECT_EQ(*next, std::nullopt);
    // A release signed with sequence 6 again, by its very key, for another manifest passes
    // too: equal is not older. Lower does not.
    const std::string again = manifestDocument("2.1", {{"/a.js", digestOf("a2")}});
    serve(again, signatureOf(studio, again, 6));
    EXPECT_TRUE(updater().check().value_or(std::nullopt));
    serve(again, signatureOf(studio, again, 5));
    const auto older = updater().check();
    ASSERT_FALSE(older);
    EXPECT_THAT(older.error().description, ::testing::HasSubstr("older"));
    EXPECT_EQ(older.error().kind, updater::Error::Kind::refused);
    // A jump of exactly 2^32 is the most a release may take.
    serve(again, signatureOf(studio, again, 6 + (std::uint64_t{1} << 32)));
    EXPECT_TRUE(updater().check().value_or(std::nullopt));
}

TEST_F(Signed, TheSequenceIsRaisedOnlyByASwap) {
    serve(manifest, signatureOf(studio, manifest, 9));
    const auto manifest = updater().check().value_or(std::nullopt);
    ASSERT_TRUE(manifest);
    // Checked but never installed (skipped, or the download failed): the floor stays.
    EXPECT_EQ(readFile(dir / "update-sequence"), "5");

    // A swap that fails leaves it too.
    auto files = std::make_shared<FailingFiles>();
    files->failing.insert({FailingFiles::Op::move, dir / "game.new"});
    const Updater failing(root / "bundled", dir, nginx.origin(), files, exe, {}, keys);
    EXPECT_FALSE(
        failing.apply(*manifest, failing.changed(manifest->manifest).value(), [](std::int64_t) {}));
    EXPECT_EQ(readFile(dir / "update-sequence"), "5");

    ASSERT_TRUE(updater().apply(*manifest, updater().changed(manifest->manifest).value(),
                                [](std::int64_t) {}));
    EXPECT_EQ(readFile(dir / "update-sequence"), studio.id() + " 9\n");
    EXPECT_FALSE(fs::exists(dir / "update-sequence.tmp"));

    // A record that a power cut left empty, or that is gone or damaged, falls back to the
    // sequence of the release in place, never to 0: an older release still cannot come back.
    const std::string older = manifestDocument("2.5", {{"/a.js", digestOf("a2")}});
    serve(older, signatureOf(studio, older, 8));
    for (const std::optional<std::string> record :
         {std::optional<std::string>(""), std::optional<std::string>(),
          std::optional<std::string>("9 9 9\n")}) {
        fs::remove(dir / "update-sequence");
        if (record)
            writeFile(dir / "update-sequence", *record);
        const auto refused = updater().check();
        ASSERT_FALSE(refused) << (record ? "record \"" + *record + "\"" : "no record");
        EXPECT_EQ(refused.error().kind, updater::Error::Kind::refused);
        EXPECT_THAT(refused.error().description,
                    ::testing::HasSubstr("older than the installed sequence 9"));
    }
}

// How a studio recovers from a sequence it never meant (a typo, or a stolen key that signed
// one): a launcher build that trusts a new key alone takes that key's first release whatever
// floor the old key left, while a launcher that trusts both keeps the old floor, so that
// rotating keys never opens a way back to an old release.
TEST_F(Signed, ANewKeyInANewBuildStartsItsOwnFloor) {
    const std::uint64_t mistaken = 5 + (std::uint64_t{1} << 32);
    serve(manifest, signatureOf(studio, manifest, mistaken));
    ASSERT_TRUE(start(updater()).first);
    ASSERT_EQ(readFile(dir / "update-sequence"),
              studio.id() + " " + std::to_string(mistaken) + "\n");

    const PrivateKey fresh = PrivateKey::generate().value();
    const std::string third = manifestDocument("3", {{"/a.js", digestOf("a2")}});
    serve(third, signatureOf(fresh, third, 1));
    const auto refused = trusting({&studio, &fresh}).check();
    ASSERT_FALSE(refused);
    EXPECT_THAT(
        refused.error().description,
        ::testing::HasSubstr("older than the installed sequence " + std::to_string(mistaken)));

    const auto [installed, lines] = start(trusting({&fresh}));
    ASSERT_TRUE(installed) << lines.front();
    EXPECT_EQ(readFile(live / ".version"), "3");
    // One line per key, by key id.
    std::vector<std::string> floors{fresh.id() + " 1",
                                    studio.id() + " " + std::to_string(mistaken)};
    std::ranges::sort(floors);
    EXPECT_EQ(readFile(dir / "update-sequence"), floors[0] + "\n" + floors[1] + "\n");
    // From there on the new key's own floor holds.
    const std::string fourth = manifestDocument("4", {{"/a.js", digestOf("a2")}});
    serve(fourth, signatureOf(fresh, fourth, 0));
    const auto older = trusting({&fresh}).check();
    ASSERT_FALSE(older);
    EXPECT_THAT(older.error().description,
                ::testing::HasSubstr("sequence 0 is older than the installed sequence 1"));
}

TEST_F(Signed, AnEarlierLaunchersFloorBelongsToTheKeyOfTheReleaseInPlace) {
    // An earlier launcher installed a mistaken sequence and wrote it as one bare number.
    const std::uint64_t mistaken = 5 + (std::uint64_t{1} << 32);
    serve(manifest, signatureOf(studio, manifest, mistaken));
    ASSERT_TRUE(start(updater()).first);
    writeFile(dir / "update-sequence", std::to_string(mistaken));

    const PrivateKey fresh = PrivateKey::generate().value();
    const std::string third = manifestDocument("3", {{"/a.js", digestOf("a2")}});
    serve(third, signatureOf(fresh, third, 1));
    // Still binding for a launcher that trusts the key that reached it.
    EXPECT_FALSE(trusting({&studio, &fresh}).check());
    const auto [installed, lines] = start(trusting({&fresh}));
    ASSERT_TRUE(installed) << (lines.empty() ? "" : lines.front());
    EXPECT_EQ(readFile(live / ".version"), "3");

    // Without the release in place to say whose it was, the bare number binds every key.
    fs::remove_all(live);
    writeFile(dir / "update-sequence", std::to_string(mistaken));
    EXPECT_FALSE(trusting({&fresh}).check());
}

TEST_F(Signed, WithoutATrustedKeyNoSignatureIsAskedFor) {
    // A studio that does not sign: exactly the unsigned behaviour, whatever lies beside.
    for (const std::optional<std::string>& signature :
         {std::optional<std::string>(), std::optional<std::string>("garbage")}) {
        fs::remove_all(live);
        serve(manifest, signature);
        const std::size_t requested = requestsSince(0, 0).size();
        const auto [installed, lines] = start(updater(false));
        ASSERT_TRUE(installed);
        EXPECT_TRUE(lines.empty());
        const auto paths = requestsSince(requested, 3);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/version.json.sig"), 0);
        EXPECT_EQ(readFile(live / ".manifest"), manifest);
        EXPECT_FALSE(fs::exists(live / ".signature"));
        EXPECT_EQ(readFile(dir / "update-sequence"), "5");
    }
}

} // namespace
} // namespace vantorix::test
