// The packages, built by cpack from this build tree into a temporary folder: the player's .deb,
// the studio's tools .deb and one .tar.gz of everything. The .debs are read with dpkg-deb and
// lintian; the player's is unpacked with dpkg -x into a temporary root, where the launcher has to
// find its shipped game through its own path and show it under Xvfb, just as it would from /usr
// after an install. The .tar.gz holds the same tree, ready to run where it is unpacked.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What each package holds, relative to its prefix; the .tar.gz holds both.
const std::vector<std::string> playerFiles = {
    "games/vantorix",
    "share/vantorix/game/index.html",
    "share/applications/io.vantorix.Launcher.desktop",
    "share/icons/hicolor/scalable/apps/io.vantorix.Launcher.svg",
    "share/icons/hicolor/256x256/apps/io.vantorix.Launcher.png",
    "share/icons/hicolor/48x48/apps/io.vantorix.Launcher.png",
    "share/metainfo/io.vantorix.Launcher.metainfo.xml",
    "share/man/man6/vantorix.6.gz",
    "share/doc/vantorix/copyright",
    "share/doc/vantorix/changelog.gz",
};
const std::vector<std::string> toolFiles = {
    "bin/vantorix-serve",
    "bin/vantorix-publish",
    "share/man/man1/vantorix-serve.1.gz",
    "share/man/man1/vantorix-publish.1.gz",
    "share/doc/vantorix-tools/copyright",
    "share/doc/vantorix-tools/changelog.gz",
};

// The libraries the launcher links for certain, by their Debian package names.
const std::vector<std::string> expectedDependencies = {
    "libc6", "libstdc++6", "libglib2.0-0", "libgtk-4-1", "libwebkitgtk-6.0-4", "libcurl4",
};

// The sample game paints its page in its own background colour, #0b0f1a.
constexpr Rgb gameBackground{11, 15, 26};

struct Ran {
    std::optional<int> status;
    std::string output; // standard output and standard error together
};

Ran run(const std::vector<std::string>& argv, Clock::duration limit = 60s) {
    std::vector<std::string> shell{"sh", "-c", "exec \"$@\" 2>&1", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    Child child(shell, {}, true);
    Ran ran;
    ran.output = child.readAll(Clock::now() + limit).value_or("(did not end in time)");
    ran.status = child.wait(Clock::now() + 10s);
    return ran;
}

std::string describe(const std::vector<std::string>& argv, const Ran& ran) {
    std::string text = "$";
    for (const auto& arg : argv)
        text += " " + arg;
    return text + "\nstatus " + (ran.status ? std::to_string(*ran.status) : "none") + "\n" +
           ran.output;
}

// The package file cpack made with `generator` (DEB, TGZ) from the build tree whose name begins
// with `prefix`, in a temporary folder of its own; cpack's own staging install goes there too,
// and so do the other packages of the same run (other()).
class Package {
  public:
    Package(const std::string& generator, const std::string& prefix) {
        const std::vector<std::string> argv{VANTORIX_CPACK,
                                            "--config",
                                            std::string(VANTORIX_BUILD_DIR) + "/CPackConfig.cmake",
                                            "-G",
                                            generator,
                                            "-B",
                                            folder_.path().string()};
        const Ran ran = run(argv, 240s);
        log_ = describe(argv, ran);
        if (ran.status != 0)
            return;
        for (const auto& entry : fs::directory_iterator(folder_.path()))
            if (entry.is_regular_file())
                (entry.path().filename().string().starts_with(prefix) ? file_ : other_) =
                    entry.path();
    }

    // Empty when cpack made none.
    const fs::path& file() const { return file_; }
    // The other package file of the run (the tools .deb beside the player's); empty when none.
    const fs::path& other() const { return other_; }
    const std::string& log() const { return log_; }
    fs::path folder() const { return folder_.path(); }

  private:
    TempFolder folder_;
    fs::path file_;
    fs::path other_;
    std::string log_;
};

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \n");
    const auto last = text.find_last_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::string field(const fs::path& deb, const std::string& name) {
    const Ran ran = run({"dpkg-deb", "-f", deb.string(), name});
    return ran.status == 0 ? trimmed(ran.output) : "";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            result.push_back(line);
    return result;
}

// The value of `key` in a desktop entry, or empty.
std::string desktopValue(const std::string& entry, const std::string& key) {
    for (const auto& line : lines(entry))
        if (line.starts_with(key + "="))
            return line.substr(key.size() + 1);
    return "";
}

TEST(Deb, DependsOnInstalledDebianRuntimePackages) {
    Package package("DEB", "vantorix_");
    ASSERT_FALSE(package.file().empty()) << package.log();
    const fs::path& deb = package.file();

    EXPECT_EQ(field(deb, "Package"), "vantorix");
    EXPECT_EQ(field(deb, "Version"), VANTORIX_PACKAGE_VERSION);
    EXPECT_EQ(field(deb, "Architecture"), trimmed(run({"dpkg", "--print-architecture"}).output));

    // "name", "name (>= version)", or alternatives joined by "|".
    const std::string depends = field(deb, "Depends");
    std::set<std::string> names;
    std::istringstream entries(depends);
    for (std::string entry; std::getline(entries, entry, ',');) {
        std::istringstream alternatives(entry);
        for (std::string alternative; std::getline(alternatives, alternative, '|');) {
            std::istringstream words(alternative);
            std::string name, rest;
            words >> name;
            std::getline(words, rest);
            rest = trimmed(rest);
            EXPECT_TRUE(rest.empty() || (rest.front() == '(' && rest.back() == ')'))
                << "badly formed: " << alternative;
            names.insert(name);
        }
    }
    for (const auto& name : expectedDependencies)
        EXPECT_TRUE(names.contains(name)) << name << " missing from: " << depends;
    // The build machine has the runtime packages installed, since the launcher was linked
    // against them here; a name dpkg does not know is no Debian package. A -dev package is
    // installed here too, but a player needs none.
    for (const auto& name : names) {
        EXPECT_EQ(run({"dpkg-query", "-W", "-f=${Status}", name}).output, "install ok installed")
            << name;
        EXPECT_FALSE(name.ends_with("-dev")) << name;
    }
}

// Path -> type and mode of every entry of a .deb, from "-rwxr-xr-x root/root 578536 2026-01-01
// 12:00 ./usr/games/vantorix": type and mode first, the path last (no name holds a space).
std::map<std::string, std::string> contents(const fs::path& deb) {
    std::map<std::string, std::string> modes;
    for (const auto& line : lines(run({"dpkg-deb", "-c", deb.string()}).output))
        modes[line.substr(line.rfind(' ') + 1)] = line.substr(0, line.find(' '));
    return modes;
}

TEST(Deb, ThePlayersAndTheToolsPackagesEachHoldTheirOwnFiles) {
    Package package("DEB", "vantorix_");
    ASSERT_FALSE(package.file().empty()) << package.log();
    ASSERT_TRUE(package.other().filename().string().starts_with("vantorix-tools_"))
        << package.log();
    EXPECT_EQ(field(package.other(), "Package"), "vantorix-tools");

    struct Expected {
        fs::path deb;
        const std::vector<std::string>& holds;
        const std::vector<std::string>& lacks;
    };
    for (const Expected& e : {Expected{package.file(), playerFiles, toolFiles},
                              Expected{package.other(), toolFiles, playerFiles}}) {
        auto modes = contents(e.deb);
        for (const auto& file : e.holds) {
            const std::string path = "./usr/" + file;
            ASSERT_TRUE(modes.contains(path)) << path << " missing from " << e.deb;
            EXPECT_EQ(modes[path].front(), '-') << path << " is no regular file";
            if (file.starts_with("bin/") || file.starts_with("games/")) {
                EXPECT_EQ(modes[path].substr(1, 3), "rwx") << path;
            }
        }
        for (const auto& file : e.lacks)
            EXPECT_FALSE(modes.contains("./usr/" + file)) << file << " in " << e.deb;
    }
}

TEST(Deb, LintianFindsNoErrorAndTheMetainfoValidates) {
    Package package("DEB", "vantorix_");
    ASSERT_FALSE(package.file().empty()) << package.log();
    for (const fs::path& deb : {package.file(), package.other()}) {
        const Ran lintian = run({"lintian", deb.string()}, 120s);
        for (const auto& line : lines(lintian.output))
            EXPECT_FALSE(line.starts_with("E: ")) << line;
    }

    TempFolder root;
    ASSERT_EQ(run({"dpkg", "-x", package.file().string(), root.path().string()}).status, 0);
    const fs::path metainfo = root / "usr/share/metainfo/io.vantorix.Launcher.metainfo.xml";
    const Ran validated = run({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(validated.status, 0) << validated.output;
}

TEST(Deb, HoldsTheGameTheBuildMadeAndADesktopEntryThatRunsTheLauncher) {
    Package package("DEB", "vantorix_");
    ASSERT_FALSE(package.file().empty()) << package.log();

    TempFolder root;
    const Ran unpacked = run({"dpkg", "-x", package.file().string(), root.path().string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    // Every game file the build made ships, byte for byte.
    const Files built = readTree(fs::path(VANTORIX_BUILD_DIR) / "share/vantorix/game");
    ASSERT_FALSE(built.empty());
    const Files shipped = readTree(root / "usr/share/vantorix/game");
    for (const auto& [path, bytes] : built) {
        const auto found = shipped.find(path);
        EXPECT_TRUE(found != shipped.end() && found->second == bytes) << path;
    }
    EXPECT_EQ(shipped.size(), built.size());

    // The menu entry runs the packaged program and names an icon the package holds.
    const std::string entry =
        readFile(root / "usr/share/applications/io.vantorix.Launcher.desktop");
    EXPECT_TRUE(lines(entry).front() == "[Desktop Entry]") << entry;
    EXPECT_EQ(desktopValue(entry, "Type"), "Application") << entry;
    const std::string exec = desktopValue(entry, "Exec");
    // Debian's PATH holds /usr/games, where games go.
    EXPECT_TRUE(fs::is_regular_file(root / "usr/games" / exec.substr(0, exec.find(' ')))) << entry;
    const std::string icon = desktopValue(entry, "Icon");
    ASSERT_FALSE(icon.empty()) << entry;
    int icons = 0;
    for (const auto& size : fs::directory_iterator(root / "usr/share/icons/hicolor"))
        for (const char* extension : {".png", ".svg"})
            icons += fs::is_regular_file(size.path() / "apps" / (icon + extension)) ? 1 : 0;
    EXPECT_GT(icons, 0) << "no icon named " << icon;
}

TEST(Deb, UnpackedWithDpkgXShowsTheShippedGameAndClosesWithStatusZero) {
    Package package("DEB", "vantorix_");
    ASSERT_FALSE(package.file().empty()) << package.log();
    TempFolder root;
    const Ran unpacked = run({"dpkg", "-x", package.file().string(), root.path().string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;

    Xvfb x;
    TempFolder home;
    const fs::path log = home / "launcher.log";
    // No session bus, as in the launcher tests; nothing listens at the update address, so the
    // shipped game is what plays.
    Child launcher(
        {"sh", "-c", "exec \"$0\" 2>\"$1\"", (root / "usr/games/vantorix").string(), log.string()},
        {x.environment(), "DBUS_SESSION_BUS_ADDRESS=", "NO_AT_BRIDGE=1",
         "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string(),
         "XDG_CACHE_HOME=" + (home / "cache").string(), "VANTORIX_UPDATE_URL=" + unreachable});
    const auto logText = [&] { return fs::exists(log) ? readFile(log) : std::string(); };

    // The page's background shows around the game's frame: at both sides and below it. The
    // game keeps a margin of at least 12 pixels around its frame; how much more depends on the
    // window's shape, which the menu bar's font decides, so the probes stay within those 12.
    const auto shot = waitForScreen(
        x,
        [](const Screenshot& s) {
            return s.at(6, 400).near(gameBackground) && s.at(1274, 400).near(gameBackground) &&
                   s.at(640, 712).near(gameBackground);
        },
        60s);
    if (!shot) {
        const Screenshot last = x.screenshot();
        const Rgb c = last.at(6, 400);
        FAIL() << "no game page; (6,400) is " << c.r << "," << c.g << "," << c.b << "; kept as "
               << keepScreenshot(last, "deb-game-page") << "\n"
               << logText();
    }

    const auto windows = waitForWindows(x, 1, 5s);
    ASSERT_TRUE(windows) << logText();
    ASSERT_TRUE(pressKeys(x, windows->front(), "ctrl+w"));
    EXPECT_EQ(launcher.wait(Clock::now() + 10s), 0) << logText();
}

TEST(Tgz, HoldsTheInstalledTreeUnderOneTopFolder) {
    Package package("TGZ", "vantorix-");
    ASSERT_FALSE(package.file().empty()) << package.log();
    const Ran listing = run({"tar", "-tzf", package.file().string()});
    ASSERT_EQ(listing.status, 0) << listing.output;
    const auto entries = lines(listing.output);
    ASSERT_FALSE(entries.empty());

    // One folder named after the file, holding the prefix's contents: unpacked anywhere, its
    // games/vantorix finds share/vantorix/game beside it.
    const std::string name = package.file().filename().string();
    const std::string top = name.substr(0, name.size() - std::string(".tar.gz").size()) + "/";
    for (const auto& entry : entries)
        EXPECT_TRUE(entry.starts_with(top)) << entry;
    std::vector<std::string> expected = playerFiles;
    expected.insert(expected.end(), toolFiles.begin(), toolFiles.end());
    for (const auto& file : expected)
        EXPECT_NE(std::find(entries.begin(), entries.end(), top + file), entries.end())
            << top + file << " missing from:\n"
            << listing.output;
}

} // namespace
} // namespace vantorix::test
