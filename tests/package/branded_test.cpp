// A studio's game under its own name. A second build tree is configured from these sources with
// another name, application id, folder, icon, port and package; only its launcher is built, and
// cpack packs its player's .deb. That package and the default build's are installed together
// with dpkg into a throw-away root, which fails on any file the two share. Both launchers then
// run at once, as one user, under one Xvfb: the studio's must carry its identity in the window
// title, the update screen, the data and settings folders, the port and the desktop entry, and
// the default one keeps to folders of its own.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
    std::optional<int> status;
    std::string output; // standard output and standard error together
};

Ran run(const std::vector<std::string>& argv, Clock::duration limit,
        std::vector<std::string> environment = {}) {
    std::vector<std::string> shell{"sh", "-c", "exec \"$@\" 2>&1", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    Child child(shell, environment, true);
    Ran ran;
    ran.output = child.readAll(Clock::now() + limit).value_or("(did not end in time)");
    ran.status = child.wait(Clock::now() + 10s);
    return ran;
}

std::string lastLines(const std::string& text, std::size_t count = 40) {
    std::size_t at = text.size();
    for (std::size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

// A port nothing listens on now.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool portFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// The studio's identity.
const std::string studioName = "Star Drift";
const std::string studioTitle = "STAR DRIFT";
const std::string studioId = "com.example.StarDrift";
const std::string studioFolder = "StarDrift";
const std::string studioPackage = "stardrift";
// A plain red badge, unlike the default icon.
const std::string studioIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
    R"(<rect x="4" y="4" width="56" height="56" rx="12" fill="#d02020"/></svg>)"
    "\n";

constexpr Rgb gold{255, 210, 122};

// The studio's build tree, kept between runs so that a second run builds only what changed. It
// lies beside the main build tree (BUILD-branded), at the same depth, so that with ccache's base
// folder set to the sources a first build finds every file the main build compiled alike: only
// the files that read the identity are compiled afresh. Its port is kept too while it stays
// free: a new one recompiles those files.
class StudioBuild {
  public:
    StudioBuild() : dir_(fs::path(VANTORIX_BUILD_DIR) / "branded") {
        fs::create_directories(dir_);
        std::ifstream(dir_ / "port.txt") >> port_;
        if (port_ == 0 || !portFree(port_)) {
            port_ = freePort();
            std::ofstream(dir_ / "port.txt") << port_;
        }
        writeFile(dir_ / "icon.svg", studioIcon);
        // The studio's export: the sample game as the default build made it, with what an
        // editor and a version control leave beside it. Copied afresh on every run, so that the
        // build copies it again and says what it skips.
        std::error_code ec;
        fs::remove_all(dir_ / "export", ec);
        fs::copy(fs::path(VANTORIX_BUILD_DIR) / "share/vantorix/game", dir_ / "export",
                 fs::copy_options::recursive);
        writeFile(dir_ / "export/.DS_Store", "finder");
        writeFile(dir_ / "export/.git/config", "[core]");
    }

    // Configures, builds the launcher target and packs the player's .deb into `out`; the
    // package file, or nothing with what went wrong in `log`. `built` gets the build's output.
    std::optional<fs::path> package(const fs::path& out, std::string& log,
                                    std::string& built) const {
        const fs::path tree = std::string(VANTORIX_BUILD_DIR) + "-branded";
        // The options read best as cmake takes them, a few to a line.
        // clang-format off
        std::vector<std::string> configure{
            VANTORIX_CMAKE, "-S", VANTORIX_SOURCE_DIR, "-B", tree.string(), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=" VANTORIX_BUILD_TYPE, "-DVANTORIX_TESTS=OFF",
            "-DVANTORIX_GAME_DIR=" + (dir_ / "export").string(),
            "-DVANTORIX_GAME_NAME=" + studioName, "-DVANTORIX_APP_ID=" + studioId,
            "-DVANTORIX_FOLDER_NAME=" + studioFolder,
            "-DVANTORIX_ICON=" + (dir_ / "icon.svg").string(),
            "-DVANTORIX_PORT=" + std::to_string(port_),
            "-DVANTORIX_PACKAGE_NAME=" + studioPackage, "-DVANTORIX_PACKAGE_VERSION=2.3.0",
            "-DVANTORIX_PACKAGE_MAINTAINER=Example Studio <games@example.com>",
            "-DVANTORIX_PACKAGE_SUMMARY=space racer through drifting stars",
            "-DVANTORIX_PACKAGE_DESCRIPTION=Race a small ship through fields of drifting stars."};
        // clang-format on
        if (std::string(VANTORIX_CCACHE).size() > 0) {
            configure.push_back("-DCMAKE_C_COMPILER_LAUNCHER=" VANTORIX_CCACHE);
            configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" VANTORIX_CCACHE);
        }
        const std::vector<std::vector<std::string>> steps{
            configure,
            {VANTORIX_CMAKE, "--build", tree.string(), "--target", "vantorix", "--parallel", "2"},
            {VANTORIX_CPACK, "--config", (tree / "CPackConfig.cmake").string(), "-G", "DEB", "-D",
             "CPACK_COMPONENTS_ALL=player", "-B", out.string()},
        };
        for (const auto& step : steps) {
            // As scripts/build builds the main tree.
            const Ran ran =
                run(step, 1500s, {"CCACHE_BASEDIR=" VANTORIX_SOURCE_DIR, "CCACHE_NOHASHDIR=1"});
            if (step[1] == "--build")
                built = ran.output;
            if (ran.status != 0) {
                log = "$ " + step.front() + " ... " + step.back() + "\n" + lastLines(ran.output);
                return std::nullopt;
            }
        }
        return out / (studioPackage + "_2.3.0_" + architecture() + ".deb");
    }

    std::uint16_t port() const { return port_; }

    static std::string architecture() {
        std::string text = run({"dpkg", "--print-architecture"}, 10s).output;
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        return text;
    }

  private:
    fs::path dir_;
    std::uint16_t port_ = 0;
};

// The default build's player package, packed from the main build tree.
std::optional<fs::path> defaultPackage(const fs::path& out, std::string& log) {
    const Ran ran =
        run({VANTORIX_CPACK, "--config", std::string(VANTORIX_BUILD_DIR) + "/CPackConfig.cmake",
             "-G", "DEB", "-D", "CPACK_COMPONENTS_ALL=player", "-B", out.string()},
            300s);
    log = lastLines(ran.output);
    if (ran.status != 0)
        return std::nullopt;
    return out / ("vantorix_" VANTORIX_PACKAGE_VERSION "_" + StudioBuild::architecture() + ".deb");
}

// The value of `key` in a desktop entry, or empty.
std::string desktopValue(const std::string& entry, const std::string& key) {
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + "="))
            return line.substr(key.size() + 1);
    return "";
}

// The text tesseract reads in the gold title of the update screen, upper case, spaces kept.
std::string readGoldTitle(const Screenshot& shot, const fs::path& folder) {
    int left = shot.width, right = -1, top = shot.height, bottom = -1;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (shot.at(x, y).near(gold, 40)) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    if (right < 0)
        return "";
    // Black letters on white, three times the size, with a margin: what OCR reads best.
    const int margin = 12, scale = 3;
    const int w = (right - left + 1 + 2 * margin) * scale;
    const int h = (bottom - top + 1 + 2 * margin) * scale;
    std::string image = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = left - margin + x / scale, sy = top - margin + y / scale;
            const bool ink = sx >= 0 && sy >= 0 && sx < shot.width && sy < shot.height &&
                             shot.at(sx, sy).near(gold, 90);
            image.push_back(static_cast<char>(ink ? 0 : 255));
        }
    const fs::path file = folder / "title.pgm";
    writeFile(file, image);
    std::string text = run({"tesseract", file.string(), "stdout", "--psm", "7"}, 60s).output;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

TEST(Branded, AStudiosGameCarriesItsIdentityAndRunsBesideTheDefaultOne) {
    TempFolder work;
    StudioBuild studio;
    std::string log, built;
    const auto studioDeb = studio.package(work / "studio", log, built);
    ASSERT_TRUE(studioDeb && fs::is_regular_file(*studioDeb)) << log;
    // The build skipped the editor's files, one line each, as vantorix-publish would.
    EXPECT_NE(built.find("game: skipped \".DS_Store\""), std::string::npos) << built;
    EXPECT_NE(built.find("game: skipped \".git/\""), std::string::npos) << built;
    const auto defaultDeb = defaultPackage(work / "default", log);
    ASSERT_TRUE(defaultDeb && fs::is_regular_file(*defaultDeb)) << log;

    // A throw-away root with a dpkg database of its own: both packages installed together, as a
    // player's system would hold them. The libraries they depend on live in the real system.
    const fs::path root = work / "root";
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    writeFile(root / "var/lib/dpkg/status", "");
    const Ran installed =
        run({"dpkg", "--root=" + root.string(), "--log=/dev/null", "--force-depends",
             "--force-not-root", "-i", studioDeb->string(), defaultDeb->string()},
            120s);
    ASSERT_EQ(installed.status, 0) << installed.output;

    // The desktop entry and the icon are the studio's.
    const fs::path usr = root / "usr";
    const std::string entry = readFile(usr / "share/applications" / (studioId + ".desktop"));
    EXPECT_EQ(desktopValue(entry, "Name"), studioName) << entry;
    EXPECT_EQ(desktopValue(entry, "Exec"), studioPackage) << entry;
    EXPECT_EQ(desktopValue(entry, "Icon"), studioId) << entry;
    EXPECT_EQ(desktopValue(entry, "StartupWMClass"), studioId) << entry;
    EXPECT_TRUE(fs::is_regular_file(usr / "games" / studioPackage));
    const fs::path studioGame = usr / "share" / studioPackage / "game";
    EXPECT_TRUE(fs::is_regular_file(studioGame / "index.html"));
    EXPECT_TRUE(fs::is_regular_file(studioGame / "logic.wasm"));
    EXPECT_FALSE(fs::exists(studioGame / ".DS_Store"));
    EXPECT_FALSE(fs::exists(studioGame / ".git"));
    EXPECT_EQ(readFile(usr / "share/icons/hicolor/scalable/apps" / (studioId + ".svg")),
              studioIcon);
    EXPECT_TRUE(fs::is_regular_file(usr / "share/icons/hicolor/48x48/apps" / (studioId + ".png")));
    EXPECT_TRUE(fs::is_regular_file(usr / "share/metainfo" / (studioId + ".metainfo.xml")));

    // One user: both launchers share the XDG folders, and an update waits for the studio's.
    Xvfb x;
    const fs::path home = work / "home";
    fs::create_directories(home);
    const std::vector<std::string> environment{x.environment(),
                                               "DBUS_SESSION_BUS_ADDRESS=",
                                               "NO_AT_BRIDGE=1",
                                               "XDG_DATA_HOME=" + (home / "data").string(),
                                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                                               "XDG_CACHE_HOME=" + (home / "cache").string()};
    UpdateServer server("2.0", {{"data/new-level.pck", "level"}}, {}, {"data/new-level.pck"});
    auto studioEnvironment = environment;
    studioEnvironment.push_back("VANTORIX_UPDATE_URL=" + server.origin());
    const fs::path studioLog = home / "studio.log";
    Child studioLauncher({"sh", "-c", "exec \"$0\" 2>\"$1\"",
                          (usr / "games" / studioPackage).string(), studioLog.string()},
                         studioEnvironment);
    const auto studioText = [&] { return fs::exists(studioLog) ? readFile(studioLog) : ""; };

    // The window title and the update screen's title are the studio's name in upper case.
    const auto studioWindows = waitForWindows(x, 1, 60s, studioTitle);
    ASSERT_TRUE(studioWindows) << studioText();
    const auto screen = waitForScreen(
        x,
        [](const Screenshot& s) {
            return s.at(1000, 600).near(Rgb{13, 10, 36});
        },
        60s);
    ASSERT_TRUE(screen) << studioText();
    std::string title;
    for (int attempt = 0; attempt < 3 && title.find("UPDATING " + studioTitle) == std::string::npos;
         ++attempt) {
        title = readGoldTitle(x.screenshot(), work.path());
    }
    EXPECT_NE(title.find("UPDATING " + studioTitle), std::string::npos) << title;

    // The studio's port, the studio's folders, and the studio's name in its log.
    const std::string address = "http://127.0.0.1:" + std::to_string(studio.port()) + "/index.html";
    const Ran fetched = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", address}, 20s);
    EXPECT_EQ(fetched.output, "200") << address;
    EXPECT_TRUE(fs::is_directory(home / "data" / studioFolder / "web"));
    EXPECT_TRUE(fs::exists(home / "config" / studioFolder / "launcher.lock"));

    // The default launcher beside it, with no update server.
    auto defaultEnvironment = environment;
    defaultEnvironment.push_back("VANTORIX_UPDATE_URL=");
    const fs::path defaultLog = home / "default.log";
    Child defaultLauncher({"sh", "-c", "exec \"$0\" 2>\"$1\"", (usr / "games/vantorix").string(),
                           defaultLog.string()},
                          defaultEnvironment);
    const auto defaultWindows = waitForWindows(x, 1, 60s);
    ASSERT_TRUE(defaultWindows) << (fs::exists(defaultLog) ? readFile(defaultLog) : "");
    EXPECT_EQ(launcherWindows(x, studioTitle).size(), 1u);

    // The studio's update completes while the default one plays; each keeps to its folders.
    server.release();
    const auto deadline = Clock::now() + 60s;
    while (studioText().find("[update] now on 2.0") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(studioText().find("[update] now on 2.0"), std::string::npos) << studioText();
    EXPECT_NE(studioText().find(" " + studioPackage + "["), std::string::npos) << studioText();
    EXPECT_EQ(readFile(home / "data" / studioFolder / "game/.version"), "2.0");
    for (const auto deadlineWeb = Clock::now() + 20s;
         !fs::is_directory(home / "data/Vantorix/web") && Clock::now() < deadlineWeb;)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::is_directory(home / "data/Vantorix/web"));
    EXPECT_FALSE(fs::exists(home / "data/Vantorix/game"));
    EXPECT_TRUE(fs::exists(home / "config/Vantorix/launcher.lock"));

    ASSERT_TRUE(pressKeys(x, defaultWindows->front(), "ctrl+w"));
    EXPECT_EQ(defaultLauncher.wait(Clock::now() + 10s), 0);
    ASSERT_TRUE(pressKeys(x, studioWindows->front(), "ctrl+w"));
    EXPECT_EQ(studioLauncher.wait(Clock::now() + 10s), 0) << studioText();
}

} // namespace
} // namespace vantorix::test
