// The player is never stranded on a blank or foreign page: the real launcher under Xvfb with a
// window manager, a game page that tries every way away from itself, and a browser of the test's
// own (the desktop's default for http and https in the launcher's XDG folders) that writes down
// each address it is given.
#include "harness.hpp"
#include "nginx.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto startLimit = 40s;
constexpr Rgb page{120, 40, 160};

// Each key takes the page somewhere: 1 another site, 2 an address nothing answers (on a port
// WebKit does not refuse outright), 3
// window.open, 4 a target=_blank link, 5 Back, 6 the blank page, 7 a save export.
Files game(const std::string& elsewhere) {
    return {{"index.html",
             "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>html, body { margin: 0; "
             "height: 100%; background: rgb(120, 40, 160); }</style></head>\n<body>"
             "<a id=\"blank\" target=\"_blank\" href=\"" +
                 elsewhere +
                 "/linked\"></a>"
                 "<a id=\"save\" download=\"save.json\" "
                 "href=\"data:application/json,%7B%22level%22%3A3%7D\"></a>\n<script>\n"
                 "addEventListener('keydown', (event) => {\n"
                 "  if (event.key === '1') location.href = '" +
                 elsewhere +
                 "/elsewhere';\n"
                 "  if (event.key === '2') location.href = 'http://127.0.0.1:47/offline';\n"
                 "  if (event.key === '3') window.open('" +
                 elsewhere +
                 "/popup');\n"
                 "  if (event.key === '4') document.getElementById('blank').click();\n"
                 "  if (event.key === '5') history.back();\n"
                 "  if (event.key === '6') location.href = 'about:blank';\n"
                 "  if (event.key === '7') document.getElementById('save').click();\n"
                 "});\n"
                 "</script></body></html>\n"}};
}

// Makes a script that records its argument the default browser of `install`.
fs::path installBrowser(const Install& install) {
    const fs::path opened = install.root() / "opened";
    const fs::path script = install.root() / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >>'" << opened.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(install.dataHome() / "applications");
    std::ofstream(install.dataHome() / "applications/test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(install.configHome());
    std::ofstream(install.configHome() / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
           "x-scheme-handler/https=test-browser.desktop\n";
    return opened;
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool pageShows(const Screenshot& s) {
    return s.at(1000, 600).near(page) && s.at(300, 400).near(page);
}

TEST(Stranding, EveryWayAwayLeavesTheGameOnScreenAndWebAddressesGoToTheBrowser) {
    Xvfb x;
    Child manager({"openbox", "--sm-disable"}, {x.environment()});
    Nginx nginx;
    Install install(game(nginx.origin()));
    const fs::path opened = installBrowser(install);
    Launcher launcher(x, install, std::nullopt);
    ASSERT_TRUE(waitForScreen(x, pageShows, startLimit)) << launcher.log();
    const auto windows = waitForWindows(x, 1, 5s);
    ASSERT_TRUE(windows);
    const std::string window = windows->front();

    struct Case {
        const char* key;
        const char* what;
        std::optional<std::string> browsed; // what the browser is given, if anything
    };
    const Case cases[] = {
        {"1", "another site", nginx.origin() + "/elsewhere"},
        {"2", "an address nothing answers", "http://127.0.0.1:47/offline"},
        {"3", "window.open", nginx.origin() + "/popup"},
        {"4", "a target=_blank link", nginx.origin() + "/linked"},
        {"5", "Back", std::nullopt},
        {"6", "the blank page", std::nullopt},
    };
    std::size_t browsed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(pressKeys(x, window, c.key));
        if (c.browsed) {
            ++browsed;
            for (const auto deadline = Clock::now() + 10s;
                 linesOf(opened).size() < browsed && Clock::now() < deadline;)
                std::this_thread::sleep_for(50ms);
            const auto lines = linesOf(opened);
            ASSERT_EQ(lines.size(), browsed) << launcher.log();
            EXPECT_EQ(lines.back(), *c.browsed);
        } else {
            std::this_thread::sleep_for(1s);
        }
        // The game is still, or again, what the window shows, and the only window.
        EXPECT_TRUE(waitForScreen(x, pageShows, 10s)) << launcher.log();
        EXPECT_EQ(launcherWindows(x).size(), 1u);
    }
    EXPECT_EQ(linesOf(opened).size(), browsed) << "something else went to the browser";
    // The external site never saw the launcher: only the browser would have asked it.
    std::ifstream log(nginx.accessLog());
    std::string requests((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(requests.find("/popup"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("/linked"), std::string::npos) << requests;
}

// A save export asks where to go, proposing the page's name, instead of landing in a folder
// unseen.
TEST(Stranding, ASaveExportAsksWhereToSaveIt) {
    Xvfb x;
    Child manager({"openbox", "--sm-disable"}, {x.environment()});
    Install install(game("http://127.0.0.1:9"));
    const fs::path downloads = install.root() / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(install.configHome());
    std::ofstream(install.configHome() / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    Launcher launcher(x, install, std::nullopt);
    ASSERT_TRUE(waitForScreen(x, pageShows, startLimit)) << launcher.log();
    const auto windows = waitForWindows(x, 1, 5s);
    ASSERT_TRUE(windows);

    ASSERT_TRUE(pressKeys(x, windows->front(), "7"));
    const auto chooser = waitForWindows(x, 1, 10s, "Save");
    ASSERT_TRUE(chooser) << "no file dialog: " << launcher.log();
    EXPECT_TRUE(fs::is_empty(downloads)) << "saved before the player chose";
    ASSERT_TRUE(pressKeys(x, chooser->front(), "Return"));
    for (const auto deadline = Clock::now() + 10s;
         !fs::exists(downloads / "save.json") && Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(downloads / "save.json")) << launcher.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(readFile(downloads / "save.json"), "{\"level\":3}");
}

} // namespace
} // namespace vantorix::test
