// vantorix-publish making keys and signing releases, run for real over temporary folders: what
// a launcher that trusts the key will find, and what the tool refuses to do.
#include "run.hpp"
#include "temp_folder.hpp"
#include "release/keys.hpp"
#include "content.hpp"
#include "release/digest.hpp"
#include "release/signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sys/stat.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

unsigned modeOf(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(NewKey, MakesAPairOnceAndNeverOverwrites) {
    const TempFolder root;
    const fs::path dir = root / "keys" / "studio";
    const Ran made = runPublish({"--new-key", dir.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path privateFile = dir / "private-key.pem";
    const fs::path publicFile = dir / "public-key.pem";
    EXPECT_EQ(modeOf(privateFile), 0600u);
    EXPECT_THAT(made.out, HasSubstr(privateFile.string()));
    EXPECT_THAT(made.out, HasSubstr(publicFile.string()));
    EXPECT_THAT(made.out, HasSubstr("never ship it"));

    const auto privateKey = release::PrivateKey::fromPem(readFile(privateFile));
    const auto publicKey = release::PublicKey::fromPem(readFile(publicFile));
    ASSERT_TRUE(privateKey && publicKey);
    EXPECT_EQ(privateKey->id(), publicKey->id());
    EXPECT_THAT(made.out, HasSubstr(publicKey->id()));
    EXPECT_EQ(treeOf(dir).size(), 2u); // no temporary file left behind

    // Again into the same folder, or where only half a pair is: refused, nothing changed.
    const auto before = treeOf(dir);
    const Ran again = runPublish({"--new-key", dir.string()});
    EXPECT_EQ(again.status, 2);
    EXPECT_THAT(again.err, HasSubstr("already exists"));
    EXPECT_EQ(treeOf(dir), before);
    fs::remove(privateFile);
    EXPECT_EQ(runPublish({"--new-key", dir.string()}).status, 2);
    EXPECT_FALSE(fs::exists(privateFile));
}

class Sign : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(runPublish({"--new-key", (root / "key").string()}).status, 0);
        writeFile(root / "game" / "index.html", "<p>1</p>");
    }

    Ran publish(const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{(root / "game").string(),
                                      out().string(),
                                      "--version",
                                      version,
                                      "--sign",
                                      key().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runPublish(args);
    }
    fs::path out() const { return root / "out"; }
    fs::path key() const { return root / "key" / "private-key.pem"; }

    // The signature in OUT_DIR, checked as a launcher that trusts the key checks it.
    release::SignatureFile signature() const {
        const auto file = release::parseSignatureFile(readFile(out() / "version.json.sig"));
        if (!file)
            throw std::runtime_error(file.error().description);
        const auto publicKey =
            release::PublicKey::fromPem(readFile(root / "key" / "public-key.pem")).value();
        EXPECT_EQ(file->key, publicKey.id());
        EXPECT_TRUE(publicKey.verifies(release::signedText(*file), file->signature));
        EXPECT_EQ(file->manifest, digestOf(readFile(out() / "version.json")));
        return *file;
    }

    TempFolder root;
};

TEST_F(Sign, EachPublishIsSignedWithTheNextSequence) {
    const Ran first = publish("1");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("sequence 1"));
    EXPECT_EQ(signature().sequence, 1u);
    EXPECT_FALSE(signature().expires);

    writeFile(root / "game" / "index.html", "<p>2</p>");
    ASSERT_EQ(publish("2").status, 0);
    EXPECT_EQ(signature().sequence, 2u);

    ASSERT_EQ(publish("3", {"--sequence", "40", "--expires", "30d"}).status, 0);
    const auto third = signature();
    EXPECT_EQ(third.sequence, 40u);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    ASSERT_TRUE(third.expires);
    EXPECT_NEAR(static_cast<double>(*third.expires), static_cast<double>(now + 30 * 86400), 60);
}

TEST_F(Sign, RefusalsWriteNothing) {
    ASSERT_EQ(publish("1", {"--sequence", "7"}).status, 0);
    const auto before = treeOf(out());
    writeFile(root / "game" / "index.html", "<p>2</p>");
    writeFile(root / "public.pem", readFile(root / "key" / "public-key.pem"));
    const struct {
        const char* row;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"a sequence equal to the last", {"--sequence", "7"}, "not above the last"},
        {"a sequence below the last", {"--sequence", "3"}, "not above the last"},
        // Launchers take no sequence more than 2^32 above the one they installed, and a new
        // player's launcher has installed none.
        {"a sequence above 2^32", {"--sequence", "4294967297"}, "above the limit of 4294967296"},
        {"the largest sequence there is",
         {"--sequence", "18446744073709551615"},
         "above the limit of 4294967296"},
        {"a public key to sign with",
         {(root / "game").string(), out().string(), "--version", "2", "--sign",
          (root / "public.pem").string()},
         "not an unencrypted PEM private key"},
    };
    for (const auto& c : cases) {
        const Ran ran = c.args.size() > 2 ? runPublish(c.args) : publish("2", c.args);
        EXPECT_EQ(ran.status, 2) << c.row << "\n" << ran.err;
        EXPECT_THAT(ran.err, HasSubstr(c.says)) << c.row;
        EXPECT_EQ(treeOf(out()), before) << c.row;
    }

    // A folder named as the key: a line that says so, never a crash.
    const Ran folder = runPublish({(root / "game").string(), out().string(), "--version", "2",
                                   "--sign", (root / "key").string()});
    EXPECT_EQ(folder.status, 1) << folder.err;
    EXPECT_THAT(folder.err, HasSubstr("cannot read the key"));
    EXPECT_EQ(treeOf(out()), before);

    // A last signature that cannot be read: the sequence must be given.
    writeFile(out() / "version.json.sig", "damaged");
    const Ran unknown = publish("2");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_THAT(unknown.err, HasSubstr("--sequence"));
    EXPECT_EQ(readFile(out() / "version.json"), before.at("version.json"));
    ASSERT_EQ(publish("2", {"--sequence", "8"}).status, 0);
    EXPECT_EQ(signature().sequence, 8u);
}

// The sequence a release takes by default never wraps: after the last one a launcher could
// take, the next publish is refused, and says how to go on.
TEST_F(Sign, OneMoreThanTheLastNeverPassesTheLimit) {
    ASSERT_EQ(publish("1", {"--sequence", "4294967296"}).status, 0);
    EXPECT_EQ(signature().sequence, 4294967296u);
    const auto atLimit = treeOf(out());
    writeFile(root / "game" / "index.html", "<p>2</p>");
    const Ran next = publish("2");
    EXPECT_EQ(next.status, 2) << next.err;
    EXPECT_THAT(next.err, HasSubstr("4294967296"));
    EXPECT_THAT(next.err, HasSubstr("new key"));
    EXPECT_EQ(treeOf(out()), atLimit);

    // A signature an earlier publisher wrote with the largest sequence there is: one more
    // would wrap to 0.
    release::SignatureFile last = signature();
    last.sequence = std::numeric_limits<std::uint64_t>::max();
    last.signature =
        release::PrivateKey::fromPem(readFile(key())).value().sign(release::signedText(last));
    writeFile(out() / "version.json.sig", release::signatureFileText(last));
    const auto wrapped = treeOf(out());
    const Ran wrapping = publish("2");
    EXPECT_EQ(wrapping.status, 2) << wrapping.err;
    EXPECT_THAT(wrapping.err, HasSubstr("18446744073709551615"));
    EXPECT_THAT(wrapping.err, HasSubstr("4294967296"));
    EXPECT_EQ(treeOf(out()), wrapped);
}

} // namespace
} // namespace vantorix::test
