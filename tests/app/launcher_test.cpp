// The launcher from outside: the real executable under an Xvfb of the test's own, with temporary
// XDG folders and a real update server on loopback. What it shows is read from screenshots, by
// the colours of known pixels; what it did, from its log and the folders it leaves.
//
// Without a window manager the window sits at the screen's origin: the menu bar at the top, the
// page below it. Each version of the test game paints its page in a colour of its own, so one
// pixel tells which version is on screen.
#include "harness.hpp"
#include "nginx.hpp"
#include "platform/file_identity.hpp"
#include "updater/digest_cache.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Rgb shippedPage{200, 40, 90};
constexpr Rgb updatedPage{40, 160, 90};
constexpr Rgb earlierUpdatePage{90, 60, 200}; // a version already live before the launch

constexpr Rgb gold{255, 210, 122};
constexpr Rgb cyan{115, 242, 255};
constexpr Rgb screenBackground{13, 10, 36};
constexpr Rgb track{37, 34, 57}; // white at 0.1 over the screen's background
constexpr Rgb windowBackground{5, 5, 13};

// The page counts its launches in localStorage and paints a box at its top left by the count:
// 1, 2, 3, then white.
constexpr Rgb launchColours[] = {{40, 40, 250}, {250, 250, 40}, {250, 140, 0}};
constexpr int boxX = 150, boxY = 150;

// WebKit's start-up under Xvfb alone takes a few seconds.
constexpr auto startLimit = 40s;

std::string style(Rgb page) {
    return "html, body { margin: 0; height: 100%; background: rgb(" + std::to_string(page.r) +
           ", " + std::to_string(page.g) + ", " + std::to_string(page.b) +
           "); }\n#launches { position: absolute; left: 0; top: 0; width: 300px; height: 200px; "
           "}\n";
}

Files shippedGame() {
    return {
        {"index.html", "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>test game"
                       "</title><link rel=\"stylesheet\" href=\"style.css\"></head>\n<body><div "
                       "id=\"launches\"></div><script src=\"launches.js\"></script></body>"
                       "</html>\n"},
        {"launches.js",
         "const count = (parseInt(localStorage.getItem('launches') || '0', 10) || 0) + 1;\n"
         "localStorage.setItem('launches', String(count));\n"
         "const colours = ['rgb(40, 40, 250)', 'rgb(250, 250, 40)', 'rgb(250, 140, 0)'];\n"
         "document.getElementById('launches').style.background =\n"
         "    colours[count - 1] || 'rgb(255, 255, 255)';\n"},
        {"style.css", style(shippedPage)},
    };
}

// The files the next version changes or adds over the shipped game: three of them.
Files nextChanges() {
    return {
        {"data/level1.json", "{\"shards\": 12, \"orbs\": 5}\n"},
        {"data/level2.json", "{\"shards\": 20, \"orbs\": 7}\n"},
        {"style.css", style(updatedPage)},
    };
}

Files nextVersion() {
    Files files = shippedGame();
    for (const auto& [path, bytes] : nextChanges())
        files[path] = bytes;
    return files;
}

// What the live folder holds after the update: the changed files, the two markers and the
// manifest as the update server sent it, nothing that the shipped copy already serves.
Files liveAfterUpdate(const Install& install, const std::string& version) {
    Files files = nextChanges();
    files[".version"] = version;
    files[".bundle"] = install.stamp();
    files[".manifest"] = manifestJson(version, nextVersion());
    return files;
}

// The page fills the window below the menu bar; these points lie off the update screen's
// centred column and off the launches box.
bool pageShows(const Screenshot& shot, Rgb page) {
    return shot.at(1000, 600).near(page) && shot.at(640, 372).near(page) &&
           shot.at(400, 650).near(page);
}

int countNear(const Screenshot& shot, Rgb colour, int left, int top, int right, int bottom) {
    int count = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            count += shot.at(x, y).near(colour) ? 1 : 0;
    return count;
}

// The update screen: its background over the page area, and its gold title in the middle.
bool showsUpdateScreen(const Screenshot& shot) {
    return shot.at(1000, 600).near(screenBackground) &&
           countNear(shot, gold, 400, 150, 880, 600) > 300;
}

// The 360-wide bar is centred on the window's middle column; its top row, found by the cyan fill
// near its leading edge.
constexpr int barLeft = 640 - 180;
std::optional<int> barTop(const Screenshot& shot) {
    for (int y = 150; y < 600; ++y)
        if (shot.at(barLeft + 10, y).near(cyan))
            return y;
    return std::nullopt;
}

std::string describe(const Screenshot& shot) {
    const auto at = [&](int x, int y) {
        const Rgb c = shot.at(x, y);
        return "(" + std::to_string(x) + "," + std::to_string(y) + ")=" + std::to_string(c.r) +
               "," + std::to_string(c.g) + "," + std::to_string(c.b) + " ";
    };
    return at(1000, 600) + at(640, 372) + at(400, 650) + at(boxX, boxY) + at(10, 10);
}

// The screen as a failure left it: a few pixels, and the whole of it kept in a file.
std::string lastScreen(const Xvfb& x) {
    const Screenshot shot = x.screenshot();
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    return "last screen: " + describe(shot) + "\nkept as " +
           keepScreenshot(shot, std::string(test->test_suite_name()) + "." + test->name());
}

// A socket that holds 127.0.0.1:port and never accepts: a connection to it gets no answer.
class PortHolder {
  public:
    explicit PortHolder(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // Connections of earlier launchers may linger on the port in TIME_WAIT; they do not
        // stop a listener, only an active one does.
        const int on = 1;
        held_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd_, 16) == 0;
    }
    ~PortHolder() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_ = false;
};

TEST(Page, WithoutAManifestShowsTheShippedGameAndOneLineSaysWhy) {
    Xvfb x;
    Install install(shippedGame());
    Nginx server; // for a document that is not a manifest
    ScriptServer silent([](ScriptServer::Exchange& exchange) { exchange.pause(30s); });
    struct Case {
        std::string source;
        std::optional<std::string> document; // what nginx serves, if anything
        std::string why;                     // how the reason begins
    };
    // Each way of finding no manifest is one row of the check's own tests; the launcher shows
    // the ones players meet most.
    const Case cases[] = {
        {server.origin(), "<html>update</html>",
         "version.json is not valid JSON at byte offset 0: "},
        {unreachable, std::nullopt, "Failed to connect to 127.0.0.1 port 9 "},
        {"ftp://127.0.0.1:" + std::to_string(server.port()), std::nullopt,
         "Protocol \"ftp\" not supported"},
        {silent.origin(), std::nullopt, "no data for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        fs::remove(server.root() / "version.json");
        if (c.document)
            writeFile(server.root() / "version.json", *c.document);
        Launcher launcher(x, install, c.source);

        bool screenSeen = false;
        const auto shot = waitForScreen(
            x,
            [&](const Screenshot& s) {
                screenSeen = screenSeen || s.at(1000, 600).near(screenBackground) ||
                             countNear(s, gold, 400, 150, 880, 600) > 0;
                return pageShows(s, shippedPage);
            },
            startLimit);
        ASSERT_TRUE(shot) << lastScreen(x) << "\n" << launcher.log();
        EXPECT_FALSE(screenSeen);

        // The page waits for the check, so its line is there by now.
        const auto lines = launcher.updateLines();
        ASSERT_EQ(lines.size(), 1u) << launcher.log();
        const std::string start = "[update] no manifest from " + c.source + "/version.json: ";
        EXPECT_TRUE(lines[0].starts_with(start + c.why)) << lines[0];
        EXPECT_FALSE(fs::exists(install.live()));

        const auto windows = waitForWindows(x, 1, 5s);
        ASSERT_TRUE(windows);
        ASSERT_TRUE(pressKeys(x, windows->front(), "ctrl+w"));
        ASSERT_EQ(launcher.wait(10s), 0) << launcher.log();
    }
    EXPECT_NE(readFile(server.accessLog()).find("GET /version.json "), std::string::npos);
}

TEST(Page, WithNoUpdateServerConfiguredMakesNoRequestAtAll) {
    // Every proxy variable curl reads points at a server that records what reaches it: a check
    // against any host, resolvable or not, would arrive there as a request or a CONNECT. The
    // page itself comes from loopback, which no_proxy exempts.
    ScriptServer proxy(ScriptServer::answering({}));
    std::vector<std::string> proxies{"no_proxy=127.0.0.1,localhost",
                                     "NO_PROXY=127.0.0.1,localhost"};
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        proxies.push_back(std::string(name) + "=" + proxy.origin());
    Xvfb x;
    Install install(shippedGame());
    // No VANTORIX_UPDATE_URL, no settings file, and this build names no default server.
    Launcher launcher(x, install, std::nullopt, "launcher", proxies);

    const auto shot = waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, shippedPage); }, startLimit);
    ASSERT_TRUE(shot) << lastScreen(x) << "\n" << launcher.log();
    EXPECT_TRUE(proxy.requestLines().empty()) << proxy.requestLines().front();
    EXPECT_TRUE(launcher.updateLines().empty()) << launcher.log();
}

TEST(Update, ThreeFilesThroughASlowServerShowTheScreenThenTheNewVersion) {
    Xvfb x;
    Install install(shippedGame());
    // The third file waits until the screen has been seen part-way, so the screen stays up
    // for as long as the test needs to look at it.
    UpdateServer server("2", nextVersion(), 300ms, {"style.css"});
    Launcher launcher(x, install, server.origin());

    // 2 of 3 files: the fill covers 240 of the bar's 360 pixels, the track shows beyond.
    std::optional<int> top;
    const auto partWay = waitForScreen(
        x,
        [&](const Screenshot& s) {
            top = barTop(s);
            return top && s.at(barLeft + 230, *top + 5).near(cyan) &&
                   s.at(barLeft + 250, *top + 5).near(track) &&
                   s.at(barLeft + 355, *top + 5).near(track);
        },
        startLimit);
    ASSERT_TRUE(partWay) << lastScreen(x) << "\n" << launcher.log();
    EXPECT_TRUE(partWay->at(1000, 600).near(screenBackground));
    EXPECT_GT(countNear(*partWay, gold, barLeft, *top - 60, barLeft + 360, *top - 10), 300)
        << "no gold title above the bar";
    // The skip button is flat: only its outline and text are drawn over the screen's background.
    EXPECT_EQ(countNear(*partWay, windowBackground, 400, *top + 20, 880, *top + 140), 0)
        << "a fill behind the skip button";
    EXPECT_FALSE(fs::exists(install.live())) << "swapped in before the last file arrived";

    server.release();
    ASSERT_TRUE(launcher.waitForLog("[update] now on 2", 20s)) << launcher.log();
    const auto after = waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, updatedPage); }, 10s);
    ASSERT_TRUE(after) << lastScreen(x);
    EXPECT_EQ(countNear(*after, gold, 400, 150, 880, 600), 0) << "the update screen stayed";

    const std::vector<std::string> expected{
        "[update] " + server.origin() + " -> 2: 3 changed file(s)", "[update] now on 2"};
    EXPECT_EQ(launcher.updateLines(), expected) << launcher.log();
    EXPECT_EQ(readTree(install.live()), liveAfterUpdate(install, "2"));
    EXPECT_FALSE(fs::exists(install.data() / "game.new"));
    EXPECT_FALSE(fs::exists(install.data() / "game.old"));
    for (const auto& [path, bytes] : nextChanges())
        EXPECT_EQ(server.requests("/" + path), 1u) << path;
}

TEST(Update, EscapeDuringTheDownloadsPlaysTheLiveVersionAtOnce) {
    Xvfb x;
    Install install(shippedGame());
    // An earlier update is live; the next one's three files never arrive.
    writeTree(
        install.live(),
        {{"style.css", style(earlierUpdatePage)}, {".version", "1"}, {".bundle", install.stamp()}});
    const Files before = readTree(install.live());
    std::set<std::string> all;
    for (const auto& [path, bytes] : nextChanges())
        all.insert(path);
    UpdateServer server("2", nextVersion(), 0ms, all);
    // With updates in the background turned off, a skip ends the update.
    writeFile(install.settings(), "[Defaults]\nBackgroundUpdates=false\n");
    Launcher launcher(x, install, server.origin());

    ASSERT_TRUE(waitForScreen(x, showsUpdateScreen, startLimit)) << lastScreen(x) << "\n"
                                                                 << launcher.log();
    // The manifest and the three downloads.
    ASSERT_TRUE(server.waitForRequests(4, 10s));
    const auto windows = waitForWindows(x, 1, 5s);
    ASSERT_TRUE(windows);

    ASSERT_TRUE(pressKeys(x, windows->front(), "Escape"));
    // A download gives up only after 20 seconds without data, so a page and a log line within
    // half of that came from the skip, not from the downloads failing on their own.
    const auto pressed = Clock::now();
    const auto shot = waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, earlierUpdatePage); }, 10s);
    ASSERT_TRUE(shot) << lastScreen(x) << "\n" << launcher.log();
    ASSERT_TRUE(
        launcher.waitForLog("[update] kept the current version: ", pressed + 10s - Clock::now()))
        << launcher.log();

    const auto lines = launcher.updateLines();
    ASSERT_EQ(lines.size(), 2u) << launcher.log();
    EXPECT_EQ(lines[0], "[update] " + server.origin() + " -> 2: 3 changed file(s)");
    EXPECT_TRUE(lines[1].starts_with("[update] kept the current version: ")) << lines[1];
    EXPECT_EQ(readTree(install.live()), before);
    EXPECT_FALSE(fs::exists(install.data() / "game.new"));
    EXPECT_FALSE(fs::exists(install.data() / "game.old"));
}

TEST(Update, AFifoInTheLiveFolderIsReplacedByTheFile) {
    // Opening a FIFO to read waits for a writer: a check that did so would never end, and
    // the window would stay blank.
    Xvfb x;
    Install install(shippedGame());
    writeTree(install.live(), {{".version", "1"}, {".bundle", install.stamp()}});
    ASSERT_EQ(::mkfifo((install.live() / "style.css").c_str(), 0644), 0);
    UpdateServer server("2", nextVersion());
    Launcher launcher(x, install, server.origin());

    ASSERT_TRUE(launcher.waitForLog("[update] now on 2", startLimit)) << launcher.log();
    ASSERT_TRUE(waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, updatedPage); }, 10s))
        << lastScreen(x) << "\n"
        << launcher.log();
    EXPECT_EQ(launcher.updateLines(),
              (std::vector<std::string>{"[update] " + server.origin() + " -> 2: 3 changed file(s)",
                                        "[update] now on 2"}));
    EXPECT_TRUE(fs::is_regular_file(install.live() / "style.css"));
    EXPECT_EQ(readTree(install.live()), liveAfterUpdate(install, "2"));
}

TEST(Update, ALongComparisonShowsTheScreenAndEscapeSkipsIt) {
    Xvfb x;
    Install install(shippedGame());
    // An earlier update is live, with a data pack of 64 GiB (sparse: it takes no room) that
    // takes half a minute to hash; the next version changes it.
    writeTree(
        install.live(),
        {{"style.css", style(earlierUpdatePage)}, {".version", "1"}, {".bundle", install.stamp()}});
    writeFile(install.live() / "data/pack.pck", "");
    fs::resize_file(install.live() / "data/pack.pck", std::uintmax_t{64} << 30);
    Files next = nextVersion();
    next["data/pack.pck"] = "the next pack";
    UpdateServer server("2", next);
    writeFile(install.settings(), "[Defaults]\nBackgroundUpdates=false\n");
    Launcher launcher(x, install, server.origin());

    ASSERT_TRUE(waitForScreen(x, showsUpdateScreen, startLimit)) << lastScreen(x) << "\n"
                                                                 << launcher.log();
    const auto windows = waitForWindows(x, 1, 5s);
    ASSERT_TRUE(windows);
    ASSERT_TRUE(pressKeys(x, windows->front(), "Escape"));
    const auto shot = waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, earlierUpdatePage); }, 10s);
    ASSERT_TRUE(shot) << lastScreen(x) << "\n" << launcher.log();
    ASSERT_TRUE(launcher.waitForLog("[update] kept the current version: cancelled", 10s))
        << launcher.log();
    EXPECT_EQ(launcher.updateLines(),
              std::vector<std::string>{"[update] kept the current version: cancelled"});
    EXPECT_EQ(readFile(install.live() / ".version"), "1");
    EXPECT_EQ(readFile(install.live() / "style.css"), style(earlierUpdatePage));
    EXPECT_FALSE(fs::exists(install.data() / "game.new"));
    EXPECT_EQ(server.requests("/style.css"), 0u);
}

// The machine lost power just after version 2 went live: the mark of the unsettled swap is
// there, and the style sheet lost its bytes while the digest record still vouches for it. Every
// file is hashed before the page loads, the torn one is fetched again, and the page is version
// 2's.
TEST(Update, AStartAfterAPowerCutVerifiesEveryFileBeforeThePageLoads) {
    Xvfb x;
    Install install(shippedGame());
    writeTree(install.live(), liveAfterUpdate(install, "2"));
    const fs::path torn = install.live() / "style.css";
    writeFile(torn, std::string(style(updatedPage).size(), '\0'));
    updater::DigestCache record;
    record.remember(torn, platform::identify(torn).value(), sha256Hex(style(updatedPage)));
    ASSERT_TRUE(record.save(install.data() / "digests"));
    writeFile(install.data() / "unsettled", "2");
    UpdateServer server("2", nextVersion());
    Launcher launcher(x, install, server.origin());

    ASSERT_TRUE(waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, updatedPage); }, startLimit))
        << lastScreen(x) << "\n"
        << launcher.log();
    EXPECT_EQ(launcher.updateLines(),
              (std::vector<std::string>{
                  "[update] verifying every game file before play: the last update's swap did "
                  "not settle on the disk",
                  "[update] checked 5 files of version 2: 1 damaged, fetched again"}))
        << launcher.log();
    EXPECT_EQ(readTree(install.live()), liveAfterUpdate(install, "2"));
    EXPECT_FALSE(fs::exists(install.data() / "unsettled"));
    EXPECT_EQ(server.requests("/style.css"), 1u);
    EXPECT_EQ(server.requests("/data/level1.json"), 0u);
}

TEST(Window, CtrlWEndsTheProcessWithStatusZero) {
    struct Case {
        const char* when;
        bool updating; // close while the downloads are held, or once the page shows
    };
    for (const Case c : {Case{"the page shows", false}, Case{"the files download", true}}) {
        SCOPED_TRACE(c.when);
        Xvfb x;
        Install install(shippedGame());
        UpdateServer server("2", nextVersion(), 0ms, {"style.css"});
        Launcher launcher(x, install, c.updating ? server.origin() : unreachable);

        const auto ready = waitForScreen(
            x,
            [&](const Screenshot& s) {
                return c.updating ? showsUpdateScreen(s) : pageShows(s, shippedPage);
            },
            startLimit);
        ASSERT_TRUE(ready) << lastScreen(x) << "\n" << launcher.log();
        const auto windows = waitForWindows(x, 1, 5s);
        ASSERT_TRUE(windows);
        ASSERT_TRUE(pressKeys(x, windows->front(), "ctrl+w"));
        EXPECT_EQ(launcher.wait(10s), 0) << launcher.log();
        // Closing neither finishes nor undoes an update: nothing was swapped in.
        EXPECT_FALSE(fs::exists(install.live()));
    }
}

TEST(Window, RestoresTheSavedSizeAndSavesTheNewOneOnClose) {
    Xvfb x;
    Install install(shippedGame());
    writeFile(install.settings(), "[TavrinelWindow]\nwidth=960\nheight=540\nmaximized=false\n"
                                  "fullscreen=false\n");
    Launcher launcher(x, install, unreachable);

    ASSERT_TRUE(waitForScreen(
        x, [](const Screenshot& s) { return s.at(600, 400).near(shippedPage); }, startLimit))
        << lastScreen(x) << "\n"
        << launcher.log();
    const auto windows = waitForWindows(x, 1, 5s);
    ASSERT_TRUE(windows);
    const std::string window = windows->front();
    EXPECT_EQ(windowSize(x, window), (Size{960, 540}));

    // Resized from outside, as a window manager would on the player's behalf.
    ASSERT_TRUE(x.xdotool({"windowsize", window, "1100", "620"}));
    std::optional<Size> size;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        size = windowSize(x, window);
        if (size == Size{1100, 620})
            break;
    }
    ASSERT_EQ(size, (Size{1100, 620}));
    // The page follows the window: its colour now reaches the new bottom right corner.
    ASSERT_TRUE(waitForScreen(
        x, [](const Screenshot& s) { return s.at(1090, 610).near(shippedPage); }, 5s))
        << lastScreen(x);

    ASSERT_TRUE(pressKeys(x, window, "ctrl+w"));
    ASSERT_EQ(launcher.wait(10s), 0) << launcher.log();
    const std::string settings = readFile(install.settings());
    EXPECT_NE(settings.find("width=1100\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("height=620\n"), std::string::npos) << settings;
}

TEST(Window, ASettingsFileThatDoesNotParseIsLeftAsItIs) {
    Xvfb x;
    Install install(shippedGame());
    // One line that is neither a group nor a key: the whole file is refused, but it is the
    // player's, with their own update address in it.
    const std::string mine = "# my settings\n[Defaults]\nUpdateURL=http://my.example/game\n"
                             "this line is not a key\n[TavrinelWindow]\nwidth=800\n";
    writeFile(install.settings(), mine);
    Launcher launcher(x, install, unreachable);
    ASSERT_TRUE(waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, shippedPage); }, startLimit))
        << lastScreen(x) << "\n"
        << launcher.log();
    const auto windows = waitForWindows(x, 1, 5s);
    ASSERT_TRUE(windows);
    ASSERT_TRUE(pressKeys(x, windows->front(), "ctrl+w"));
    ASSERT_EQ(launcher.wait(10s), 0) << launcher.log();
    EXPECT_EQ(readFile(install.settings()), mine);
    EXPECT_NE(launcher.log().find("[settings] the window size was not saved, the file is kept as "
                                  "it is: " +
                                  install.settings().string() + ": "),
              std::string::npos)
        << launcher.log();
}

// The launches box shows one of its counts in full: not the page under it yet, and not a blend
// of the two while the update screen fades out over the page.
bool showsACount(const Screenshot& shot) {
    const Rgb box = shot.at(boxX, boxY);
    return std::ranges::any_of(launchColours, [&](Rgb count) { return box.near(count); }) ||
           box.near(Rgb{255, 255, 255});
}

TEST(Saves, LocalStorageSurvivesARelaunchAndAnUpdate) {
    Xvfb x;
    Install install(shippedGame());
    UpdateServer server("2", nextVersion());
    struct Run {
        std::string url;
        Rgb page;
    };
    // The second run updates to the next version first; the third runs what is then live.
    const Run runs[] = {
        {unreachable, shippedPage}, {server.origin(), updatedPage}, {unreachable, updatedPage}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("launch " + std::to_string(i + 1));
        Launcher launcher(x, install, runs[i].url);
        const auto shot = waitForScreen(
            x, [&](const Screenshot& s) { return pageShows(s, runs[i].page) && showsACount(s); },
            startLimit);
        ASSERT_TRUE(shot) << lastScreen(x) << "\n" << launcher.log();
        EXPECT_TRUE(shot->at(boxX, boxY).near(launchColours[i])) << describe(*shot);
        const auto windows = waitForWindows(x, 1, 5s);
        ASSERT_TRUE(windows);
        ASSERT_TRUE(pressKeys(x, windows->front(), "ctrl+w"));
        ASSERT_EQ(launcher.wait(10s), 0) << launcher.log();
    }
    EXPECT_EQ(server.requests("/style.css"), 1u);
}

// The port that a launcher's log says it serves on, when not the preferred one.
std::optional<std::uint16_t> loggedPort(const std::string& log) {
    const std::string mark = "[server] serving on port ";
    const auto at = log.find(mark);
    if (at == std::string::npos)
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(log.substr(at + mark.size())));
}

TEST(Server, KeepsOneFallbackPortAcrossLaunchesWhileThePreferredOneIsTaken) {
    // Whatever connects to the holder gets no answer, so a page on screen came from elsewhere.
    std::optional<PortHolder> holder(std::in_place, 47319);
    ASSERT_TRUE(holder->held()) << "port 47319 is busy before the test";
    Xvfb x;
    Install install(shippedGame());

    // Runs the launcher until the page shows its launch count, then closes it; its log.
    const auto launch = [&](Rgb count) {
        Launcher launcher(x, install, unreachable);
        const auto shot = waitForScreen(
            x, [&](const Screenshot& s) { return pageShows(s, shippedPage) && showsACount(s); },
            startLimit);
        EXPECT_TRUE(shot) << lastScreen(x) << "\n" << launcher.log();
        if (shot) {
            EXPECT_TRUE(shot->at(boxX, boxY).near(count)) << describe(*shot);
        }
        const auto windows = waitForWindows(x, 1, 5s);
        EXPECT_TRUE(windows && pressKeys(x, windows->front(), "ctrl+w"));
        EXPECT_EQ(launcher.wait(10s), 0);
        return launcher.log();
    };

    // The first launch takes a port from the system and keeps it in the settings file.
    const std::string first = launch(launchColours[0]);
    const auto port = loggedPort(first);
    ASSERT_TRUE(port) << first;
    EXPECT_NE(first.find("port 47319 cannot be had"), std::string::npos) << first;
    EXPECT_NE(first.find("a free port from the system"), std::string::npos) << first;
    EXPECT_NE(readFile(install.settings()).find("FallbackPort=" + std::to_string(*port)),
              std::string::npos)
        << readFile(install.settings());

    // The second comes back to it, and so finds the first one's saves.
    const std::string second = launch(launchColours[1]);
    EXPECT_EQ(loggedPort(second), port) << second;
    EXPECT_NE(second.find("the port of the last launch"), std::string::npos) << second;

    // With that one taken too, the next port from the system is the one kept from then on. The
    // page's origin names no port, so its saves are the same on every port: the count goes on.
    std::optional<PortHolder> alsoHeld(std::in_place, *port);
    ASSERT_TRUE(alsoHeld->held());
    const std::string third = launch(launchColours[2]);
    const auto next = loggedPort(third);
    ASSERT_TRUE(next) << third;
    EXPECT_NE(*next, *port);
    EXPECT_NE(third.find("port " + std::to_string(*port) + " cannot be had"), std::string::npos)
        << third;
    EXPECT_NE(readFile(install.settings()).find("FallbackPort=" + std::to_string(*next)),
              std::string::npos);

    // With 47319 free again, the launcher is back on it, and the saves are still the same ones.
    alsoHeld.reset();
    holder.reset();
    const std::string fourth = launch(Rgb{255, 255, 255});
    EXPECT_EQ(fourth.find("cannot be had"), std::string::npos) << fourth;
}

// The soft and the hard limit on open descriptors of process `pid`, as /proc shows them.
std::pair<std::string, std::string> descriptorLimits(pid_t pid) {
    std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files"))
            continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

TEST(Server, TheLauncherRaisesItsDescriptorLimitToTheHardOne) {
    // Started with the usual soft limit of a desktop session under a higher hard one: at 1,024
    // descriptors, another local process's idle connections would lock the game out.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit here is only " << original.rlim_max;
    const rlimit usual{1024, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    Xvfb x;
    Install install(shippedGame());
    Launcher launcher(x, install, unreachable);
    ::setrlimit(RLIMIT_NOFILE, &original);

    ASSERT_TRUE(waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, shippedPage); }, startLimit))
        << lastScreen(x) << "\n"
        << launcher.log();
    const auto [soft, hard] = descriptorLimits(launcher.pid());
    EXPECT_NE(hard, "");
    EXPECT_EQ(soft, hard);
}

// The inodes of the TCP sockets listening on 127.0.0.1.
std::set<std::string> loopbackListeners() {
    std::set<std::string> inodes;
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state == "0A" && local.starts_with("0100007F:"))
            inodes.insert(inode);
    }
    return inodes;
}

// The socket inodes that process `pid` holds open.
std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// Every process below `root`, children and their children.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        try {
            stat = readFile(entry.path() / "stat");
        } catch (const std::exception&) {
            continue; // it ended meanwhile
        }
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        for (const pid_t child : children[next]) {
            found.push_back(child);
            pending.push_back(child);
        }
    }
    return found;
}

TEST(Server, NoProcessThatTheLauncherStartsHoldsItsListeningSocket) {
    Xvfb x;
    Install install(shippedGame());
    Launcher launcher(x, install, unreachable);
    ASSERT_TRUE(waitForScreen(
        x, [](const Screenshot& s) { return pageShows(s, shippedPage); }, startLimit))
        << lastScreen(x) << "\n"
        << launcher.log();

    std::set<std::string> listener;
    const auto listening = loopbackListeners();
    for (const auto& inode : socketsOf(launcher.pid()))
        if (listening.contains(inode))
            listener.insert(inode);
    ASSERT_EQ(listener.size(), 1u) << "the launcher's own listening socket";

    // The web view's processes run below the launcher; none of them may keep the port.
    const auto descendants = descendantsOf(launcher.pid());
    ASSERT_FALSE(descendants.empty()) << "the web view starts processes of its own";
    for (const pid_t pid : descendants)
        for (const auto& inode : socketsOf(pid))
            EXPECT_FALSE(listener.contains(inode)) << "process " << pid << " holds the listener";
}

// The options print and end; none opens a window (there is no display to open one on).
TEST(CommandLine, OptionsPrintAndEndWithTheirStatus) {
    Install install(shippedGame());
    const auto run = [&](const std::string& option) {
        Child launcher(
            {"sh", "-c", "exec \"$0\" \"$1\" 2>&1 </dev/null", install.exe().string(), option},
            {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=" + install.dataHome().string(),
             "XDG_CONFIG_HOME=" + install.configHome().string()},
            true);
        const auto output = launcher.readAll(Clock::now() + 20s).value_or("(no end of output)");
        return std::pair{launcher.wait(Clock::now() + 10s), output};
    };
    struct Case {
        std::string option;
        int status;
        std::string starts;
    };
    const Case cases[] = {
        {"--help", 0, "usage: vantorix [--version | --verify | --help]\n"},
        {"-h", 0, "usage: vantorix [--version | --verify | --help]\n"},
        {"--version", 0,
         std::string("vantorix ") + VANTORIX_VERSION + "\ngame " + VANTORIX_VERSION +
             " as shipped with this launcher\n"},
        {"--fullscreen", 2, "vantorix: unknown option: --fullscreen\nusage: "},
        {"game.html", 2, "vantorix: unknown option: game.html\nusage: "},
    };
    for (const auto& c : cases) {
        const auto [status, output] = run(c.option);
        EXPECT_EQ(status, c.status) << c.option << ": " << output;
        EXPECT_TRUE(output.starts_with(c.starts)) << c.option << ": " << output;
    }

    // After an update, the live folder's version.
    writeFile(install.live() / ".version", "1.1.0");
    const auto [status, output] = run("--version");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, std::string("vantorix ") + VANTORIX_VERSION +
                          "\ngame 1.1.0 (installed by an update)\n");
    EXPECT_FALSE(fs::exists(install.configHome() / "Vantorix/launcher.lock"))
        << "printing the version touches nothing";

    // A marker is outside text: it reaches the terminal escaped, and one that is not a regular
    // file cannot hold the program.
    writeFile(install.live() / ".version", "1.2\x1b[2J\nforged");
    EXPECT_EQ(run("--version").second,
              std::string("vantorix ") + VANTORIX_VERSION +
                  "\ngame 1.2\\x1B[2J\\nforged (installed by an update)\n");
    fs::remove(install.live() / ".version");
    ASSERT_EQ(::mkfifo((install.live() / ".version").c_str(), 0644), 0);
    const auto [fifoStatus, fifoOutput] = run("--version");
    EXPECT_EQ(fifoStatus, 0);
    EXPECT_TRUE(fifoOutput.ends_with(std::string("\ngame ") + VANTORIX_VERSION +
                                     " as shipped with this launcher\n"))
        << fifoOutput;
}

TEST(Instances, TwoLaunchesAtOnceUpdateOnceAndLeaveTheFoldersWhole) {
    Xvfb x;
    Install install(shippedGame());
    // Two half-width windows side by side, so that each can be seen.
    writeFile(install.settings(), "[TavrinelWindow]\nwidth=640\nheight=400\n");
    std::set<std::string> all;
    for (const auto& [path, bytes] : nextChanges())
        all.insert(path);
    UpdateServer server("2", nextVersion(), 0ms, all);
    Launcher first(x, install, server.origin(), "first");
    Launcher second(x, install, server.origin(), "second");

    const auto windows = waitForWindows(x, 2, startLimit);
    ASSERT_TRUE(windows) << first.log() << second.log();
    // With no window manager both windows open at the screen's origin. GTK may still be
    // configuring the window when it becomes visible, so the move is checked and made again
    // until the window stays where it was put.
    const auto sideBySide = [&] {
        const auto at = windowPosition(x, windows->at(1));
        if (at && *at == Position{640, 0})
            return true;
        x.xdotool({"windowmove", windows->at(1), "640", "0"});
        return false;
    };
    const auto halves = [](const Screenshot& s) {
        return std::pair{s.at(30, 330), s.at(670, 330)};
    };
    const auto showBoth = [&](Rgb one, Rgb other) {
        return [&, one, other](const Screenshot& s) {
            const auto [left, right] = halves(s);
            return sideBySide() &&
                   ((left.near(one) && right.near(other)) || (left.near(other) && right.near(one)));
        };
    };
    const auto explain = [&] {
        const auto [left, right] = halves(x.screenshot());
        std::string text = "left half " + std::to_string(left.r) + "," + std::to_string(left.g) +
                           "," + std::to_string(left.b) + ", right half " +
                           std::to_string(right.r) + "," + std::to_string(right.g) + "," +
                           std::to_string(right.b) + "; windows at";
        for (const auto& id : *windows) {
            const auto at = windowPosition(x, id);
            text += at ? " (" + std::to_string(at->x) + "," + std::to_string(at->y) + ")" : " (?)";
        }
        return text + "\n" + lastScreen(x) + "\nfirst:\n" + first.log() + "second:\n" +
               second.log();
    };

    // While the downloads are held, one launcher shows the update screen and the other already
    // plays what is live: the shipped game.
    ASSERT_TRUE(waitForScreen(x, showBoth(screenBackground, shippedPage), startLimit)) << explain();
    server.release();
    ASSERT_TRUE(waitForScreen(x, showBoth(updatedPage, shippedPage), 20s)) << explain();

    const std::vector<std::string> sequence{
        "[update] " + server.origin() + " -> 2: 3 changed file(s)", "[update] now on 2"};
    const auto firstLines = first.updateLines(), secondLines = second.updateLines();
    EXPECT_TRUE((firstLines == sequence && secondLines.empty()) ||
                (secondLines == sequence && firstLines.empty()))
        << first.log() << second.log();
    EXPECT_EQ(server.requests("/version.json"), 1u);
    for (const auto& [path, bytes] : nextChanges())
        EXPECT_EQ(server.requests("/" + path), 1u) << path;
    EXPECT_EQ(readTree(install.live()), liveAfterUpdate(install, "2"));
    EXPECT_FALSE(fs::exists(install.data() / "game.new"));
    EXPECT_FALSE(fs::exists(install.data() / "game.old"));
}

} // namespace
} // namespace vantorix::test
