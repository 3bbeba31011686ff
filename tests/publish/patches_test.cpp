// The patches vantorix-publish makes beside version.json: which files get one, that each one
// turns the content it names into the new one as the launcher applies it, and what a longer
// history keeps.
#include "platform/file_manager.hpp"
#include "publish/patches.hpp"
#include "run.hpp"
#include "temp_folder.hpp"
#include "updater/fetch/disk_budget.hpp"
#include "updater/patch/patch_apply.hpp"
#include "release/patch_index.hpp"
#include "content.hpp"
#include "release/digest.hpp"

#include <gtest/gtest.h>
#include <random>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Random bytes that hardly compress, so a patch can be small only by reusing its base. The same
// seed gives the same bytes on every run.
std::string noise(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// `bytes` with a few stretches of 4 KiB replaced.
std::string touched(std::string bytes, std::uint64_t seed) {
    // `bytes` must be longer than 4096, or the remainder below has no valid divisor. The length
    // stays the same and at most 16 KiB changes, less where stretches overlap.
    std::mt19937_64 random(seed);
    for (int i = 0; i < 4; ++i)
        bytes.replace(random() % (bytes.size() - 4096), 4096, noise(4096, seed + i + 1));
    return bytes;
}

class PatchPublish : public ::testing::Test {
  protected:
    fs::path out() const { return root_ / "out"; }

    // Publishes `files` as one version. The output folder is left as it is between calls, so a
    // second call finds the first one's result there and can make patches from it.
    Ran publish(const std::string& version, const Files& files, std::vector<std::string> extra = {},
                const fs::path& into = {}) {
        const fs::path game = root_ / ("game-" + version);
        // A version published again must not inherit files from its previous game folder.
        fs::remove_all(game);
        for (const auto& [relative, bytes] : files)
            writeFile(game / relative, bytes);
        std::vector<std::string> args{game.string(), (into.empty() ? out() : into).string(),
                                      "--version", version};
        args.insert(args.end(), extra.begin(), extra.end());
        return runPublish(args);
    }

    // The index the launcher reads beside version.json; nothing when there is none.
    std::optional<release::PatchIndex> index(const fs::path& folder) {
        const auto file = folder / ".patches/index.json";
        if (!fs::exists(file))
            return std::nullopt;
        const auto manifest = release::parseManifest(readFile(folder / "version.json"));
        auto parsed = release::parsePatchIndex(readFile(file), manifest.value());
        EXPECT_TRUE(parsed) << parsed.error().description;
        // The expectation above has already recorded the failure; this return only keeps the empty
        // result from being read.
        if (!parsed)
            return std::nullopt;
        return std::move(*parsed);
    }

    // What the launcher makes of `base` with the patch.
    std::string applied(const fs::path& folder, const release::PatchEntry& entry,
                        const std::string& base) {
        // Both paths are reused by later calls, so `base` is written anew each time. The patch
        // file is compared with the size and digest in its entry before it is applied.
        const fs::path from = root_ / "base";
        const fs::path to = root_ / "made";
        writeFile(from, base);
        const std::string patch = readFile(folder / entry.url);
        EXPECT_EQ(patch.size(), entry.size);
        EXPECT_EQ(digestOf(patch), entry.sha256);
        const platform::FileManager fm;
        updater::DiskBudget budget(root_.path(), {0, 0}, fm);
        const auto made =
            updater::applyPatch(from, folder / entry.url, to, entry.targetSize, budget, {});
        // An expectation and not an assertion, since a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(made) << (made ? "" : made.error().description);
        return readFile(to);
    }

    TempFolder root_;
};

TEST_F(PatchPublish, OnlyLargeChangedFilesWithASmallPatchGetOne) {
    // 3 MiB and 512 KiB: one on each side of the 1 MiB that a file needs to get a patch.
    const std::string pack = noise(3 << 20, 1);
    const std::string small = noise(512 << 10, 2);
    struct Case {
        const char* name;
        Files next;
        std::vector<std::string> options;
        std::vector<std::string> patched; // paths in the index; none: no index at all
    };
    const Files first{{"data/pack.bin", pack}, {"data/small.bin", small}, {"index.html", "1"}};
    const Case cases[] = {
        {"a pack changed in places",
         {{"data/pack.bin", touched(pack, 3)}, {"data/small.bin", small}, {"index.html", "2"}},
         {},
         {"/data/pack.bin"}},
        {"a pack rewritten: its patch would not be smaller than half of it",
         {{"data/pack.bin", noise(3 << 20, 4)}, {"data/small.bin", small}},
         {},
         {}},
        {"a file under 1 MiB changed",
         {{"data/pack.bin", pack}, {"data/small.bin", touched(small, 5)}},
         {},
         {}},
        {"a pack renamed: nothing to patch from", {{"data/pack2.bin", touched(pack, 3)}}, {}, {}},
        {"--no-patches", {{"data/pack.bin", touched(pack, 3)}}, {"--no-patches"}, {}},
    };
    for (const Case& c : cases) {
        // Clears the earlier case's manifest as well as its patches, so that version 1 is a first
        // publish again.
        fs::remove_all(out());
        ASSERT_EQ(publish("1", first).status, 0) << c.name;
        EXPECT_FALSE(fs::exists(out() / ".patches")) << c.name << ": a first publish";
        const Ran ran = publish("2", c.next, c.options);
        ASSERT_EQ(ran.status, 0) << c.name << ": " << ran.err;
        const auto found = index(out());
        // Stays empty when there is no index, which is what the cases without patches expect.
        std::vector<std::string> patched;
        if (found)
            for (const auto& [path, entries] : found->files) {
                patched.push_back(path);
                // Without --patch-history a file gets a patch from the version just before and
                // from no other.
                ASSERT_EQ(entries.size(), 1u) << c.name;
                // Paths in the index start with a slash and those in `Files` do not:
                // "/data/pack.bin" is looked up as "data/pack.bin".
                EXPECT_EQ(entries[0].from, digestOf(first.at(path.substr(1)))) << c.name;
                // For the 3 MiB pack the limit is 1.5 MiB; the touched one has at most 16 KiB of
                // new bytes, the rewritten one 3 MiB.
                EXPECT_LT(entries[0].size, c.next.at(path.substr(1)).size() / 2) << c.name;
                EXPECT_EQ(entries[0].targetSize, c.next.at(path.substr(1)).size()) << c.name;
                EXPECT_EQ(applied(out(), entries[0], first.at(path.substr(1))),
                          c.next.at(path.substr(1)))
                    << c.name;
            }
        EXPECT_EQ(patched, c.patched) << c.name;
        // No index when there is nothing to list, and no patch file that none lists.
        EXPECT_EQ(found.has_value(), !c.patched.empty()) << c.name;
        // Counts the .zst files alone, as index.json lies in the same folder. The folder is looked
        // for first because listing a missing one throws.
        std::size_t patchFiles = 0;
        if (fs::exists(out() / ".patches"))
            for (const auto& entry : fs::directory_iterator(out() / ".patches"))
                patchFiles += entry.path().extension() == ".zst";
        EXPECT_EQ(patchFiles, c.patched.size()) << c.name;
    }
}

TEST_F(PatchPublish, VersionJsonIsTheSameWithPatchesAndWithout) {
    const std::string pack = noise(2 << 20, 1);
    const Files next{{"data/pack.bin", touched(pack, 2)}};
    // The same two versions go into two folders, and the second publish differs in its options
    // alone.
    for (const auto& [into, options] :
         {std::pair{out(), std::vector<std::string>{}}, {root_ / "plain", {"--no-patches"}}}) {
        ASSERT_EQ(publish("1", {{"data/pack.bin", pack}}, {}, into).status, 0);
        ASSERT_EQ(publish("2", next, options, into).status, 0);
    }
    // Without a patch in the first folder the comparison below would prove nothing.
    ASSERT_TRUE(index(out()));
    EXPECT_EQ(readFile(out() / "version.json"), readFile(root_ / "plain/version.json"));
}

TEST_F(PatchPublish, AFileAnInterruptedRunReplacedGetsNoPatchFromIt) {
    const std::string pack = noise(2 << 20, 1);
    ASSERT_EQ(publish("1", {{"data/pack.bin", pack}}).status, 0);
    // What version.json lists is no longer what the folder holds.
    writeFile(out() / "data/pack.bin", touched(pack, 9));
    const Ran ran = publish("2", {{"data/pack.bin", touched(pack, 2)}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The file on disk no longer has the digest that version 1 lists, so a patch from it would fit
    // no launcher's copy. It was the one candidate, hence no index at all.
    EXPECT_FALSE(index(out()));
}

TEST_F(PatchPublish, AHistoryOfTwoPatchesFromBothEarlierVersionsAndPrunesAfter) {
    const std::string v1 = noise(2 << 20, 1);
    // Each version is made from the one before, so version 3 differs from version 1 by both sets
    // of changes.
    const std::string v2 = touched(v1, 2);
    const std::string v3 = touched(v2, 3);
    const std::string v4 = touched(v3, 4);
    const auto withHistory = std::vector<std::string>{"--patch-history", "2"};
    ASSERT_EQ(publish("1", {{"pack.bin", v1}}, withHistory).status, 0);
    ASSERT_EQ(publish("2", {{"pack.bin", v2}}, withHistory).status, 0);
    ASSERT_EQ(publish("3", {{"pack.bin", v3}}, withHistory).status, 0);

    const auto third = index(out());
    ASSERT_TRUE(third);
    const auto& entries = third->files.at("/pack.bin");
    ASSERT_EQ(entries.size(), 2u);
    // Looked up by the digest of the content a launcher has, and each patch must lead straight to
    // version 3, not through version 2.
    for (const auto& [base, name] : {std::pair{v2, "from 2"}, {v1, "from 1"}}) {
        const auto* entry = third->find("/pack.bin", digestOf(base));
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(applied(out(), *entry, base), v3) << name;
    }

    // Back to a history of one: the patches of version 3 and the kept contents go.
    ASSERT_EQ(publish("4", {{"pack.bin", v4}}).status, 0);
    const auto fourth = index(out());
    ASSERT_TRUE(fourth);
    // The entries from versions 1 and 2 are gone although the earlier runs kept them; the one left
    // starts from version 3.
    ASSERT_EQ(fourth->files.at("/pack.bin").size(), 1u);
    EXPECT_EQ(applied(out(), fourth->files.at("/pack.bin")[0], v3), v4);
    std::set<std::string> left;
    // Goes into subfolders too, so that a kept content left at any depth would show up in the
    // comparison.
    for (const auto& entry : fs::recursive_directory_iterator(out() / ".patches"))
        if (entry.is_regular_file())
            left.insert(entry.path().lexically_relative(out()).string());
    EXPECT_EQ(left,
              (std::set<std::string>{".patches/index.json", fourth->files.at("/pack.bin")[0].url}));
}

TEST(PatchOptions, AreCheckedWithTheRest) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    };
    // The values 0 and x stand for a number below the range and for no number at all. The last two
    // cases have a valid history that clashes with another argument.
    const Case cases[] = {
        {{"g", "o", "--version", "1", "--patch-history", "0"}, "from 1 to 100"},
        {{"g", "o", "--version", "1", "--patch-history", "x"}, "from 1 to 100"},
        {{"g", "o", "--version", "1", "--patch-history", "2", "--no-patches"},
         "exclude each other"},
        {{"g", "s3://bucket", "--version", "1", "--patch-history", "2"}, "folder destinations"},
    };
    for (const Case& c : cases) {
        const Ran ran = runPublish(c.arguments);
        EXPECT_EQ(ran.status, 2) << c.error;
        // The status alone would not do: a missing game folder also ends with 2, and "g" is not
        // made here. The text shows which check refused.
        EXPECT_NE(ran.err.find(c.error), std::string::npos) << ran.err;
    }
}

} // namespace
} // namespace vantorix::test
