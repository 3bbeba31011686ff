// vantorix-publish run for real over temporary folders: what it writes, what it refuses, what
// it leaves out, and that its output depends on the input alone.
#include "run.hpp"
#include "temp_folder.hpp"
#include "release/manifest.hpp"
#include "content.hpp"
#include "release/digest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Bytes of every value, more than one read piece long, so that a piece boundary is crossed.
std::string largeContents() {
    // 716803 bytes. Since 131 is odd, i * 131 goes through all 256 values, starting 0, 131, 6. The
    // i / 977 part adds one more every 977 bytes, so that the pattern does not simply repeat every
    // 256.
    std::string bytes(700 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return bytes;
}

class Publish : public ::testing::Test {
  protected:
    fs::path game() const { return root_ / "game"; }
    fs::path out() const { return root_ / "out"; }

    // Adds to `folder` without clearing it, so tests can call it on top of what is already there.
    void write(const fs::path& folder, const std::map<std::string, std::string>& files) {
        for (const auto& [relative, bytes] : files)
            writeFile(folder / relative, bytes);
    }

    // Always publishes version 2.0 from the one game folder; tests change that folder between
    // calls. The extra arguments come after the version.
    Ran publish(std::vector<std::string> extra = {}, const fs::path& into = {}) {
        std::vector<std::string> args{game().string(), (into.empty() ? out() : into).string(),
                                      "--version", "2.0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runPublish(args);
    }

    release::Manifest manifestIn(const fs::path& folder) {
        auto manifest = release::parseManifest(readFile(folder / "version.json"));
        // Throws so that a test cannot go on with a manifest that did not parse; GoogleTest
        // reports the exception as a failure of that test.
        if (!manifest)
            throw std::runtime_error("the launcher refuses " + (folder / "version.json").string());
        return *manifest;
    }

    TempFolder root_;
};

TEST_F(Publish, WritesEveryFileAndAManifestTheLauncherAccepts) {
    const std::map<std::string, std::string> files = {
        {"index.html", "<!doctype html>"},
        {"js/app.js", "console.log(1)"},
        {"assets/deep/nested/big.bin", largeContents()},
        {"blank.txt", ""},
    };
    write(game(), files);
    // Folders with no file in them, which neither the manifest nor the output may show.
    fs::create_directories(game() / "empty" / "sub");

    const Ran ran = publish();
    ASSERT_EQ(ran.status, 0) << ran.err;
    // Not on a terminal: no progress line, and nothing else to say.
    EXPECT_EQ(ran.err, "");
    EXPECT_THAT(ran.out, HasSubstr("4 files"));

    const release::Manifest manifest = manifestIn(out());
    EXPECT_EQ(manifest.version, "2.0");
    // The manifest maps each path, with a slash in front, to the digest of its bytes. The blank
    // file is listed like the others, with the digest of no bytes.
    std::map<std::string, std::string> expected;
    for (const auto& [relative, bytes] : files)
        expected["/" + relative] = digestOf(bytes);
    EXPECT_EQ(manifest.files, expected);

    // Exactly the files, byte for byte, and the manifest: no empty folder, no temporary file.
    auto tree = files;
    // Taken from the output itself, as its content was checked above; the comparison is about
    // which files exist and the bytes of the others.
    tree["version.json"] = readFile(out() / "version.json");
    EXPECT_EQ(treeOf(out()), tree);
    EXPECT_FALSE(fs::exists(out() / "empty"));
}

TEST_F(Publish, SameInputGivesByteIdenticalOutput) {
    std::map<std::string, std::string> files;
    // Spreads 60 files over seven folders. File 0 is empty, and file 59 is d3/f59.bin with 58823
    // bytes of 'h'.
    for (int i = 0; i < 60; ++i)
        files["d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin"] =
            std::string(static_cast<std::size_t>(i * 997), static_cast<char>('a' + i % 26));
    files["big.bin"] = largeContents();
    files["notes/.draft"] = "left out";
    write(game(), files);
    // The same files made in the opposite order, so that a folder listing may differ.
    const fs::path twin = root_ / "twin";
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        writeFile(twin / it->first, it->second);

    const std::vector<std::string> exclude = {"--exclude", ".*"};
    ASSERT_EQ(publish(exclude).status, 0);
    const auto first = treeOf(out());
    // The source and output paths differ and the source ends in a slash; neither may leave a trace
    // in the result.
    ASSERT_EQ(runPublish({twin.string() + "/", (root_ / "out2").string(), "--version", "2.0",
                          "--exclude", ".*"})
                  .status,
              0);
    EXPECT_EQ(treeOf(root_ / "out2"), first);
    // Again over its own earlier output.
    ASSERT_EQ(publish(exclude).status, 0);
    EXPECT_EQ(treeOf(out()), first);
}

TEST_F(Publish, RefusesTheNamesOfTheManifestAndItsSignature) {
    // Every other name is decided with the build's copy in names_test.cpp.
    struct Case {
        std::string name;  // a file added beside index.html
        std::string named; // what the refusal must name; empty when it is accepted
    };
    const Case cases[] = {
        {"version.json", "\"version.json\""},         // where the manifest goes
        {"version.json.sig", "\"version.json.sig\""}, // and its signature
        {"sub/version.json", ""},
        {"sub/version.json.sig", ""},
    };
    // Each case has a folder of its own, so a refused file cannot affect the next case.
    for (const Case& c : cases) {
        const TempFolder folder;
        writeFile(folder / "game" / "index.html", "<html>");
        writeFile(folder / "game" / c.name, "x");
        // A manifest of an earlier version, there to show that a refusal leaves the output as it
        // was.
        const std::string earlier = R"({"files":{},"version":"1.0"})";
        writeFile(folder / "out" / "version.json", earlier);

        const Ran ran =
            runPublish({(folder / "game").string(), (folder / "out").string(), "--version", "2.0"});
        // Below a subfolder the same names are ordinary files: they are accepted and copied.
        if (c.named.empty()) {
            EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
            EXPECT_TRUE(fs::exists(folder / "out" / c.name)) << c.name;
            continue;
        }
        EXPECT_EQ(ran.status, 2) << c.name;
        EXPECT_THAT(ran.err, HasSubstr("refused " + c.named)) << c.name;
        // Refused before anything is written.
        EXPECT_EQ(treeOf(folder / "out"),
                  (std::map<std::string, std::string>{{"version.json", earlier}}))
            << c.name;
    }
}

TEST_F(Publish, SkipsDotNamesAndNamesARefusedFolderOnce) {
    write(game(), {{"index.html", "<html>"},
                   {".git/config", "x"},
                   {".git/objects/a", "x"},
                   {".git/objects/b", "x"},
                   {"my music/a.ogg", "x"},
                   {"my music/b.ogg", "x"},
                   {"version.json", "{}"}}); // where the manifest goes
    // Skipped with a line of its own even though it holds no files.
    fs::create_directories(game() / ".empty-and-hidden");
    const std::string earlier = R"({"files":{},"version":"1.0"})";
    writeFile(out() / "version.json", earlier);

    const Ran ran = publish();
    EXPECT_EQ(ran.status, 2);
    const auto lines = linesOf(ran.err);
    // Two skipped folders, two refusals and the closing count. The lines are expected in the order
    // of the names.
    ASSERT_EQ(lines.size(), 5u) << ran.err;
    // A skipped folder is one line and is not entered.
    EXPECT_THAT(lines[0], HasSubstr("skipped \".empty-and-hidden/\""));
    EXPECT_THAT(lines[1], HasSubstr("skipped \".git/\""));
    EXPECT_THAT(lines[2], HasSubstr("refused \"my music/\" (2 files in it)"));
    EXPECT_THAT(lines[3], HasSubstr("refused \"version.json\": the manifest or its signature"));
    // "my music/" counts once here although it holds two files, and the skipped folders do not
    // count.
    EXPECT_THAT(lines[4], HasSubstr("2 refused"));
    // Refused before anything is written.
    EXPECT_EQ(treeOf(out()), (std::map<std::string, std::string>{{"version.json", earlier}}));
}

TEST_F(Publish, ExcludeLeavesFilesOut) {
    write(game(), {{"index.html", "<html>"},
                   {".git/config", "x"},
                   {"sub/.DS_Store", "x"},
                   {"art/raw/hero.psd", "x"},
                   {"my notes.txt", "x"},
                   {"docs/a.md", "x"},
                   {"docs/keep/b.md", "kept"},
                   {"levels/1.json", "{}"}});

    const Ran ran = publish({"--exclude", ".*", "--exclude", "*.psd", "--exclude=my notes.txt",
                             "--exclude", "docs/*.md", "--exclude", "/levels"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // Dot names that a glob covers are left out silently, while those skipped by default are
    // reported.
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(manifestIn(out()).files,
              (std::map<std::string, std::string>{{"/docs/keep/b.md", digestOf("kept")},
                                                  {"/index.html", digestOf("<html>")}}));
    // The two files listed above and version.json.
    EXPECT_EQ(treeOf(out()).size(), 3u);

    // A glob that leaves nothing out is most likely a typing error: said, but no failure.
    const Ran unused =
        publish({"--exclude", ".*", "--exclude", "*.psd", "--exclude=my notes.txt", "--exclude",
                 "docs/*.md", "--exclude", "/levels", "--exclude", "*.bak"});
    EXPECT_EQ(unused.status, 0) << unused.err;
    // The five globs that match are repeated, so the one line must be about the sixth.
    EXPECT_EQ(linesOf(unused.err).size(), 1u) << unused.err;
    EXPECT_THAT(unused.err, HasSubstr("\"*.bak\" left nothing out"));
}

TEST_F(Publish, FollowsLinksToFilesInsideAndRefusesTheRest) {
    write(game(), {{"index.html", "<html>"}, {"assets/real.png", "png"}});
    writeFile(root_ / "elsewhere.txt", "outside");
    // A relative target is read from the folder of the link, so this one and the "../assets" one
    // below lead to the same file.
    fs::create_symlink("assets/real.png", game() / "alias.png");
    fs::create_directories(game() / "links");
    fs::create_symlink("../assets/real.png", game() / "links" / "again.png");

    const Ran followed = publish();
    ASSERT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(manifestIn(out()).files.at("/alias.png"), digestOf("png"));
    EXPECT_EQ(manifestIn(out()).files.at("/links/again.png"), digestOf("png"));
    EXPECT_FALSE(fs::is_symlink(out() / "alias.png")); // a copy, not a link
    EXPECT_EQ(readFile(out() / "alias.png"), "png");

    // Three links that cannot be published: one to a file outside the game folder, one to nothing
    // and one to a folder inside. A single run must report them all.
    fs::create_symlink(root_ / "elsewhere.txt", game() / "leaves.txt");
    fs::create_symlink("nothing-here", game() / "dangling.txt");
    fs::create_symlink("assets", game() / "folder-link");
    const Ran refused = publish();
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err,
                HasSubstr("refused \"dangling.txt\": a symbolic link that leads to nothing"));
    EXPECT_THAT(refused.err, HasSubstr("refused \"folder-link\": a symbolic link to a folder"));
    EXPECT_THAT(refused.err, HasSubstr("refused \"leaves.txt\": a symbolic link that leads out"));

    // An excluded link is not judged at all, so the same folder publishes once the three are left
    // out.
    const Ran excluded = publish(
        {"--exclude", "leaves.txt", "--exclude", "dangling.txt", "--exclude", "folder-link"});
    EXPECT_EQ(excluded.status, 0) << excluded.err;
}

TEST_F(Publish, ReplacesVersionJsonOnlyOnceEveryFileIsInPlace) {
    // An earlier publish, with a file the new version no longer has.
    write(out(),
          {{"version.json", R"({"files":{"/old.js":"x"},"version":"1.0"})"}, {"old.js", "stale"}});
    const std::string earlier = readFile(out() / "version.json");
    write(game(), {{"a.bin", largeContents()}, {"b.bin", "b"}, {"c.bin", "c"}});
    // A folder where b.bin must go: its rename fails part way through the publish.
    writeFile(out() / "b.bin" / "in-the-way", "x");

    const Ran failed = publish();
    // Status 1 is for a publish that fails while it runs; refused files and bad arguments give 2.
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr("b.bin"));
    EXPECT_THAT(failed.err, HasSubstr("version.json was not written"));
    // The old manifest must survive a failure, since a new one would list a b.bin that is not
    // there.
    EXPECT_EQ(readFile(out() / "version.json"), earlier);
    for (const auto& [relative, bytes] : treeOf(out()))
        EXPECT_FALSE(fs::path(relative).filename().string().starts_with('.'))
            << "temporary file left: " << relative;

    // Once the obstacle is gone the same command succeeds, with no other cleaning up after the
    // failed run.
    fs::remove_all(out() / "b.bin");
    const Ran done = publish();
    ASSERT_EQ(done.status, 0) << done.err;
    // a.bin, b.bin and c.bin; old.js is still in the folder but no longer in the manifest.
    EXPECT_EQ(manifestIn(out()).files.size(), 3u);
    // Files the new version does not list stay where they are; no launcher asks for them.
    EXPECT_EQ(readFile(out() / "old.js"), "stale");
}

TEST_F(Publish, BadArgumentsAreOneLineAndExitTwo) {
    // The game folder is valid, so that what fails in each case is its arguments.
    writeFile(game() / "index.html", "<html>");
    // In order: no arguments, no version, an unknown option, a missing game folder, then output
    // that is the game folder, lies inside it or contains it, and last a bad address to check.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {game().string(), out().string()},
        {game().string(), out().string(), "--version", "1", "--frobnicate"},
        {(root_ / "missing").string(), out().string(), "--version", "1"},
        {game().string(), game().string(), "--version", "1"},
        {game().string(), (game() / "out").string(), "--version", "1"},
        {game().string(), root_.path().string(), "--version", "1"},
        {"--check", "not a url"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& arg : args)
            joined += arg + " ";
        const Ran ran = runPublish(args);
        EXPECT_EQ(ran.status, 2) << joined;
        EXPECT_EQ(linesOf(ran.err).size(), 1u) << joined << "\n" << ran.err;
        EXPECT_THAT(ran.err, HasSubstr("vantorix-publish: ")) << joined;
        // Matters most where the output is the game folder itself: a manifest written there would
        // become part of the game.
        EXPECT_FALSE(fs::exists(game() / "version.json")) << joined;
    }

    const Ran help = runPublish({"--help"});
    // Asked for, the usage text is a result: it goes to standard output with status 0, not to the
    // error stream.
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("usage: vantorix-publish GAME_DIR OUT_DIR --version V"));
}

} // namespace
} // namespace vantorix::test
