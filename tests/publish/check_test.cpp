// vantorix-publish --check against Debian's nginx on loopback serving a published tree, by path
// and by digest, as deployed and after tampering.
#include "nginx.hpp"
#include "release/digest.hpp"
#include "release/manifest.hpp"
#include "run.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Publishes a small game into a folder that nginx serves, afresh for each test, so a test may
// damage the served tree freely. The tests change files on disk through served() and let --check
// read the same folder over HTTP through base(), then judge its exit status and printed lines.
class Check : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a tree
    // that was not published.
    void SetUp() override {
        // Sizes run from 1000 to 96000 bytes in steps of 5000; a7.bin, which later tests damage,
        // has 36000.
        for (int i = 0; i < 20; ++i)
            writeFile(game_ / ("assets/a" + std::to_string(i) + ".bin"),
                      std::string(static_cast<std::size_t>(1000 + i * 5000), 'x'));
        writeFile(game_ / "index.html", "<!doctype html>");
        writeFile(game_ / "js/app.js", "console.log(1)");
        // Served below a path, as a CDN folder would be.
        const Ran ran = runPublish(
            {game_.path().string(), (nginx_.root() / "updates").string(), "--version", "3.1"});
        ASSERT_EQ(ran.status, 0) << ran.err;
    }

    fs::path served(const std::string& relative) const {
        // The relative path must not start with a slash: operator/ would then drop the nginx root
        // and name a file elsewhere on the system.
        return nginx_.root() / "updates" / relative;
    }
    std::string base() const { return nginx_.origin() + "/updates"; }

    TempFolder game_;
    Nginx nginx_;
};

TEST_F(Check, AGoodTreePasses) {
    const Ran ran = runPublish({"--check", base()});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    const auto lines = linesOf(ran.out);
    // One line for the state of the signature and one for the summary; files that match get no
    // line of their own.
    ASSERT_EQ(lines.size(), 2u) << ran.out;
    EXPECT_THAT(lines[0], StartsWith("unsigned: no version.json.sig"));
    EXPECT_THAT(lines[1], HasSubstr("checked version \"3.1\""));
    // 20 assets, index.html and js/app.js; version.json itself is not counted.
    EXPECT_THAT(lines[1], HasSubstr("22 files, all match"));
    EXPECT_EQ(ran.err, "");
}

TEST_F(Check, ASignatureIsReportedAndOneLaunchersRefuseFails) {
    TempFolder keys;
    ASSERT_EQ(runPublish({"--new-key", keys.path().string()}).status, 0);
    // Publishes over the unsigned 3.1 tree from SetUp, in the same folder, so base() now leads to
    // the signed release.
    const Ran signedRun =
        runPublish({game_.path().string(), (nginx_.root() / "updates").string(), "--version", "3.2",
                    "--sign", (keys / "private-key.pem").string(), "--expires", "2d"});
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    const Ran ran = runPublish({"--check", base()});
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_THAT(linesOf(ran.out).front(), StartsWith("signed with key "));
    EXPECT_THAT(linesOf(ran.out).front(), HasSubstr("sequence 1, expires "));

    // version.json replaced without signing it again: every file matches, yet players would
    // refuse the release.
    writeFile(served("version.json"), readFile(served("version.json")) + "\n");
    const Ran stale = runPublish({"--check", base()});
    EXPECT_EQ(stale.status, 1) << stale.out;
    EXPECT_THAT(stale.out, HasSubstr("the signature is for other contents of version.json"));
    // A bad signature does not cut the check short: the files are still compared, and the exit
    // status alone turns to failure.
    EXPECT_THAT(stale.out, HasSubstr("all match"));
}

TEST_F(Check, ATamperedTreeListsEachBadFile) {
    std::string bytes = readFile(served("assets/a7.bin"));
    // One byte changes and the size stays at 36000, so only the digest can reveal it. index.html
    // below grows by one byte instead.
    bytes[bytes.size() / 2] = 'y';
    writeFile(served("assets/a7.bin"), bytes);
    fs::remove(served("js/app.js"));
    writeFile(served("index.html"), "<!doctype html>+");

    const Ran ran = runPublish({"--check", base()});
    EXPECT_EQ(ran.status, 1);
    const auto lines = linesOf(ran.out);
    // The signature line, three bad files and the summary. The bad files come in path order, not
    // grouped by kind, which is why the missing one is last.
    ASSERT_EQ(lines.size(), 5u) << ran.out;
    EXPECT_THAT(lines[0], StartsWith("unsigned"));
    EXPECT_THAT(lines[1], StartsWith("differs /assets/a7.bin"));
    EXPECT_THAT(lines[2], StartsWith("differs /index.html"));
    EXPECT_THAT(lines[3], StartsWith("missing /js/app.js: HTTP 404"));
    EXPECT_THAT(lines[4], HasSubstr("3 wrong (1 missing, 2 differ, 0 failed)"));
}

// A release that names its objects is checked where launchers read it, under each digest,
// whatever lies at the paths: with both layouts, the paths are intact and only the objects are
// tampered with.
TEST_F(Check, AReleaseOfObjectsIsCheckedUnderEachDigest) {
    // Works out an object's path from its content, independently of what the publisher prints. The
    // result is relative, so it serves both below the output folder and in the expected lines.
    const auto objectOf = [](const std::string& bytes) {
        release::Sha256 sha;
        sha.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
        return release::objectPath("objects/", sha.finish());
    };
    // A second file of app.js's content: one object, two files to name when it is gone.
    writeFile(game_ / "js/copy.js", "console.log(1)");
    for (const std::string layout : {"objects", "both"}) {
        SCOPED_TRACE(layout);
        // A folder of its own beside "updates", so the tree from SetUp plays no part.
        const fs::path out = nginx_.root() / layout;
        const Ran published = runPublish(
            {game_.path().string(), out.string(), "--version", "4.0", "--layout", layout});
        ASSERT_EQ(published.status, 0) << published.err;
        const std::string url = nginx_.origin() + "/" + layout;
        // The untouched release must pass first, so that the faults found later come from the
        // damage done below. The count is SetUp's 22 files plus js/copy.js.
        const Ran clean = runPublish({"--check", url});
        EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
        EXPECT_THAT(clean.out, HasSubstr("23 files, all match"));

        const std::string app = objectOf("console.log(1)");
        const std::string pack = objectOf(readFile(game_ / "assets/a7.bin"));
        fs::remove(out / app);
        // Same length, one byte changed: the object still answers under its old digest, but its
        // content no longer has it.
        std::string bytes = readFile(out / pack);
        bytes[bytes.size() / 2] = 'y';
        writeFile(out / pack, bytes);

        const Ran ran = runPublish({"--check", url});
        EXPECT_EQ(ran.status, 1);
        const auto lines = linesOf(ran.out);
        // Two damaged objects make three bad files, since app.js and copy.js share the removed
        // one. The summary counts files, not objects: 2 missing and 1 differing.
        ASSERT_EQ(lines.size(), 5u) << ran.out;
        EXPECT_THAT(lines[1], StartsWith("differs /assets/a7.bin (" + pack + "): listed "));
        EXPECT_EQ(lines[2], "missing /js/app.js (" + app + "): HTTP 404");
        EXPECT_EQ(lines[3], "missing /js/copy.js (" + app + "): HTTP 404");
        EXPECT_THAT(lines[4], HasSubstr("23 files, 3 wrong (2 missing, 1 differ, 0 failed)"));
    }
}

TEST_F(Check, AManifestTheLauncherRefusesFails) {
    // The manifest lies under /updates, so asking at the bare origin finds none.
    const Ran wrongPlace = runPublish({"--check", nginx_.origin()});
    EXPECT_EQ(wrongPlace.status, 1);
    EXPECT_THAT(wrongPlace.out, HasSubstr("answered HTTP 404"));

    // Replaces the manifest with a handwritten one in which an ordinary entry stands beside
    // "/.secret". The output must name the refused entry and then reject the manifest as a whole,
    // not just skip that entry.
    writeFile(served("version.json"), R"({"version":"3.2","files":{"/index.html":")" +
                                          std::string(64, '0') + R"(","/.secret":")" +
                                          std::string(64, '0') + "\"}}");
    const Ran refused = runPublish({"--check", base()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.out, HasSubstr("refused entry \"/.secret\""));
    EXPECT_THAT(refused.out, HasSubstr("the launcher refuses the manifest"));
}

} // namespace
} // namespace vantorix::test
