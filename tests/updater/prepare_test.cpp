#include "helpers.hpp"
#include "temp_folder.hpp"
#include "updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using updater::Updater;

// Gives `file` exactly this size and modification time.
void makeExecutable(const fs::path& file, std::size_t size, timespec modified) {
    writeFile(file, std::string(size, 'x'));
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A build whose executable is 5 bytes, modified at 1700000000.5 s.
class Prepare : public ::testing::Test {
  protected:
    void SetUp() override { makeExecutable(exe, 5, {1700000000, 500000000}); }

    Updater updater(std::shared_ptr<const platform::FileManager> fm =
                        std::make_shared<platform::FileManager>()) const {
        return Updater(root / "bundled", root / "data", "", std::move(fm), exe);
    }

    TempFolder root;
    const fs::path exe = root / "launcher";
    const fs::path dir = root / "data";
    static constexpr const char* stamp = "5-1700000000";
};

enum class Folder { absent, matching, otherBuild, lineEnd, noMarker };

const char* name(Folder folder) {
    switch (folder) {
    case Folder::absent:
        return "absent";
    case Folder::matching:
        return "matching";
    case Folder::otherBuild:
        return "other build";
    case Folder::lineEnd:
        return "marker with line end";
    case Folder::noMarker:
        return "no marker";
    }
    return "?";
}

// A game folder in the given state; "origin" tells afterwards where the live folder came from.
void makeFolder(const fs::path& folder, Folder state, const std::string& origin) {
    if (state == Folder::absent)
        return;
    writeFile(folder / "origin", origin);
    writeFile(folder / "js" / "app.js", "code");
    const std::string stamp = "5-1700000000";
    writeFile(folder / ".version", "1");
    if (state == Folder::matching)
        writeFile(folder / ".bundle", stamp);
    else if (state == Folder::otherBuild)
        writeFile(folder / ".bundle", "5-1700000001");
    else if (state == Folder::lineEnd)
        writeFile(folder / ".bundle", stamp + "\n");
}

TEST_F(Prepare, EveryCombinationOfLiveStagingAndBackupFolders) {
    const Folder states[] = {Folder::absent, Folder::matching, Folder::otherBuild, Folder::lineEnd,
                             Folder::noMarker};
    for (const Folder live : states)
        for (const bool staging : {false, true})
            for (const Folder backup : states) {
                const std::string row = std::string("live: ") + name(live) +
                                        ", staging: " + (staging ? "present" : "absent") +
                                        ", backup: " + name(backup);
                fs::remove_all(dir);
                fs::create_directories(dir);
                makeFolder(dir / "game", live, "live");
                makeFolder(dir / "game.old", backup, "backup");
                if (staging)
                    makeFolder(dir / "game.new", Folder::matching, "staging");

                updater().prepare();

                // An existing live folder is judged and the backup is dropped unused; without
                // one, the backup takes its place and is judged in turn.
                const Folder judged = live != Folder::absent ? live : backup;
                const std::string origin = live != Folder::absent ? "live" : "backup";
                if (judged == Folder::matching) {
                    EXPECT_EQ(entries(dir), std::set<std::string>{"game"}) << row;
                    EXPECT_EQ(readFile(dir / "game" / "origin"), origin) << row;
                    EXPECT_EQ(readFile(dir / "game" / "js" / "app.js"), "code") << row;
                } else {
                    EXPECT_EQ(entries(dir), std::set<std::string>{}) << row;
                }
            }
}

TEST_F(Prepare, CreatesNothingWhenThereIsNoDataFolder) {
    updater().prepare();
    EXPECT_FALSE(fs::exists(dir));
}

// What a power cut leaves of a marker (nothing, or zeros where the length survived) and a
// marker that cannot be read are damage: the live folder stays, to be verified in full before
// it is served. So does one whose swap never settled. Another build's folder still goes, and
// the mark with it.
TEST_F(Prepare, DamagedMarkersAndAnUnsettledSwapKeepTheLiveFolderForVerification) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle, version;
        bool unreadableBundle, mark;
        std::optional<std::string> why; // nothing: served as it is
        bool kept;
    };
    const std::string zeros(12, '\0');
    const Case cases[] = {
        {"whole", stamp, "1", false, false, std::nullopt, true},
        {"empty build marker", "", "1", false, false, "build marker is damaged", true},
        {"build marker of zeros", zeros, "1", false, false, "build marker is damaged", true},
        {"unreadable build marker", stamp, "1", true, false, "build marker is damaged", true},
        {"empty version marker", stamp, "", false, false, "version marker is damaged", true},
        {"version marker of zeros", stamp, zeros, false, false, "version marker is damaged", true},
        {"no version marker", stamp, std::nullopt, false, false, "version marker is damaged", true},
        {"unsettled swap", stamp, "1", false, true, "did not settle", true},
        {"unsettled swap of another build", "5-1700000001", "1", false, true, std::nullopt, false},
        {"unsettled swap without a build marker", std::nullopt, "1", false, true, std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        writeFile(dir / "game" / "index.html", "<p>1</p>");
        if (c.bundle)
            writeFile(dir / "game" / ".bundle", *c.bundle);
        if (c.version)
            writeFile(dir / "game" / ".version", *c.version);
        if (c.mark)
            writeFile(dir / "unsettled", "1");
        std::shared_ptr<const platform::FileManager> fm =
            c.unreadableBundle ? std::make_shared<FaultyFiles>(std::set{dir / "game" / ".bundle"})
                               : std::make_shared<platform::FileManager>();

        const auto why = updater(fm).prepare();

        EXPECT_EQ(why.has_value(), c.why.has_value()) << why.value_or("(nothing)");
        if (why && c.why)
            EXPECT_NE(why->find(*c.why), std::string::npos) << *why;
        EXPECT_EQ(fs::exists(dir / "game" / "index.html"), c.kept);
        // The mark stays for the verification, or goes with the folder it was for.
        EXPECT_EQ(fs::exists(dir / "unsettled"), c.mark && c.kept);
    }
}

TEST_F(Prepare, AMarkerThatIsAFolderDropsTheLiveFolder) {
    fs::create_directories(dir / "game" / ".bundle");
    updater().prepare();
    EXPECT_FALSE(fs::exists(dir / "game"));
}

// The stamp is "<size>-<seconds>", the seconds truncated toward zero. It can be seen only
// through what prepare keeps: the live folder stays exactly when its marker equals the stamp.
TEST_F(Prepare, TheStampComesFromTheExecutablesSizeAndWholeSeconds) {
    struct Case {
        std::size_t size;
        timespec modified;
        std::string stamp;
    };
    const Case cases[] = {
        {5, {1700000000, 500000000}, "5-1700000000"},
        {5, {1700000000, 999999999}, "5-1700000000"},
        {0, {0, 0}, "0-0"},
        {123456, {1, 0}, "123456-1"},
        {3, {-2, 500000000}, "3--1"}, // -1.5 s truncates to -1, not down to -2
        {3, {-2, 0}, "3--2"},
    };
    for (const auto& c : cases) {
        const std::string row = c.stamp;
        makeExecutable(exe, c.size, c.modified);
        fs::remove_all(dir);
        writeFile(dir / "game" / ".bundle", c.stamp);
        updater().prepare();
        EXPECT_TRUE(fs::exists(dir / "game")) << row;

        // Another modification time (a reinstalled identical copy) is another build.
        writeFile(dir / "game" / ".bundle", c.stamp);
        makeExecutable(exe, c.size, {c.modified.tv_sec + 1, c.modified.tv_nsec});
        updater().prepare();
        EXPECT_FALSE(fs::exists(dir / "game")) << row;
    }
}

TEST_F(Prepare, AMissingExecutableStampsAsSizeZeroAtTheFarPast) {
    fs::remove(exe);
    writeFile(dir / "game" / ".bundle", "0--62135596800");
    updater().prepare();
    EXPECT_TRUE(fs::exists(dir / "game"));
}

TEST_F(Prepare, TheRunningLauncherHasAStableStamp) {
    // The default executable is this very process, which does not change while it runs.
    const Updater first(root / "bundled", dir, "", std::make_shared<platform::FileManager>());
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
    writeFile(dir / "game" / ".bundle",
              std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec));
    first.prepare();
    EXPECT_TRUE(fs::exists(dir / "game"));
}

} // namespace
} // namespace vantorix::test
