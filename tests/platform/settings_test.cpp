// The settings file read and written through one module: what a load yields for each kind of
// file, and that a save changes only the keys that were set.
#include "platform/settings.hpp"
#include "nginx.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantorix::platform {
namespace {

using test::readFile;
using test::runProgram;
using test::TempFolder;
using test::writeFile;

TEST(Settings, LoadYieldsEmptyForNoFileAndAnErrorForOneThatDoesNotParse) {
    TempFolder folder;
    const auto missing = Settings::load(folder / "none/settings.ini");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->hasGroup("Defaults"));

    writeFile(folder / "bad.ini", "[Defaults]\nUpdateURL=http://a\nnot a key line\n");
    const auto bad = Settings::load(folder / "bad.ini");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::fileSystem);
    EXPECT_TRUE(bad.error().description.starts_with((folder / "bad.ini").string() + ": "))
        << bad.error().description;

    // A folder where the file should be cannot be read: an error too, not an empty set.
    std::filesystem::create_directories(folder / "dir.ini");
    EXPECT_FALSE(Settings::load(folder / "dir.ini"));
}

TEST(Settings, ValuesOfTheWrongTypeReadAsNothing) {
    TempFolder folder;
    writeFile(folder / "s.ini", "[W]\nwidth=wide\nheight=600\nmaximized=maybe\nfullscreen=true\n"
                                "name=\xff\xfe\n");
    const auto s = Settings::load(folder / "s.ini");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->integer("W", "width"), std::nullopt);
    EXPECT_EQ(s->integer("W", "height"), 600);
    EXPECT_EQ(s->boolean("W", "maximized"), std::nullopt);
    EXPECT_EQ(s->boolean("W", "fullscreen"), true);
    EXPECT_EQ(s->text("W", "name"), std::nullopt) << "not UTF-8";
    EXPECT_EQ(s->text("W", "absent"), std::nullopt);
    EXPECT_EQ(s->text("Other", "height"), std::nullopt);
}

TEST(Settings, SaveKeepsEveryOtherGroupKeyAndComment) {
    TempFolder folder;
    const auto file = folder / "config/settings.ini";
    writeFile(file, "# the player's own note\n[Defaults]\nUpdateURL=http://updates.example\n\n"
                    "[W]\nwidth=10\nextra=kept\n");
    auto s = Settings::load(file);
    ASSERT_TRUE(s);
    s->setInteger("W", "width", 1100);
    s->setBoolean("W", "maximized", false);
    ASSERT_TRUE(s->save());

    const std::string text = readFile(file);
    EXPECT_NE(text.find("# the player's own note\n"), std::string::npos) << text;
    EXPECT_EQ(readSetting(file, "Defaults", "UpdateURL"), "http://updates.example");
    EXPECT_EQ(readSetting(file, "W", "extra"), "kept");
    EXPECT_EQ(readSetting(file, "W", "width"), "1100");
    EXPECT_EQ(readSetting(file, "W", "maximized"), "false");

    // A new file gets its folder.
    Settings fresh(folder / "new/deeper/settings.ini");
    fresh.setInteger("W", "height", 5);
    ASSERT_TRUE(fresh.save());
    EXPECT_EQ(readSetting(folder / "new/deeper/settings.ini", "W", "height"), "5");
}

// A settings file, new or replaced, is on the disk before it takes its name, and its name is
// after: the save above runs again in a child under strace, which shows the order of calls.
TEST(Settings, ASaveSyncsTheFileBeforeItsRenameAndTheFolderAfter) {
    if (runProgram({"strace", "-qq", "-o", "/dev/null", "true"}) != 0)
        GTEST_SKIP() << "strace cannot trace a process here";
    TempFolder folder;
    const auto trace = folder / "trace";
    ASSERT_EQ(runProgram({"strace", "-f", "-y", "-qq", "-o", trace.string(), "-e",
                          "trace=rename,renameat,renameat2,fsync,fdatasync",
                          std::filesystem::read_symlink("/proc/self/exe").string(),
                          "--gtest_filter=Settings.SaveKeepsEveryOtherGroupKeyAndComment"}),
              0);
    std::vector<std::string> lines;
    std::istringstream in(readFile(trace));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    int saves = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto at = lines[i].find("rename(\"");
        if (at == std::string::npos || lines[i].find("settings.ini\"") == std::string::npos)
            continue;
        ++saves;
        // rename("<folder>/settings.ini.XXXXXX", "<folder>/settings.ini")
        const auto from = lines[i].substr(at + 8, lines[i].find('"', at + 8) - at - 8);
        const auto parent = std::filesystem::path(from).parent_path().string();
        const bool fileSynced = i > 0 && lines[i - 1].find("fsync(") != std::string::npos &&
                                lines[i - 1].find("<" + from + ">") != std::string::npos;
        const bool folderSynced = i + 1 < lines.size() &&
                                  lines[i + 1].find("fsync(") != std::string::npos &&
                                  lines[i + 1].find("<" + parent + ">") != std::string::npos;
        EXPECT_TRUE(fileSynced) << lines[i];
        EXPECT_TRUE(folderSynced) << lines[i];
    }
    EXPECT_EQ(saves, 2) << "one save of an existing file and one of a new file";
}

} // namespace
} // namespace vantorix::platform
