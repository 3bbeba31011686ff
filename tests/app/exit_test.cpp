// Every way out of the launcher goes through the page, so that a game's save-on-exit is kept:
// the real launcher under Xvfb with a window manager, a page that writes to localStorage in each
// of its exit handlers, and a second launch that reports what the first one saved.
#include "harness.hpp"
#include "nginx.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto startLimit = 40s;
constexpr Rgb page{30, 120, 200};

// Reports what the last run saved to REPORT/report?..., then records this run's exit: each
// handler appends its name. The key "x" closes the window from the page; a click makes the page
// ask to stay (and gives it the user action that a page needs before it may ask).
Files game(const std::string& report) {
    return {{"index.html",
             "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>html, body { margin: 0; "
             "height: 100%; background: rgb(30, 120, 200); }</style></head>\n<body><script>\n"
             "const saved = localStorage.getItem('exits');\n"
             "if (saved !== null)\n"
             "  fetch('" +
                 report +
                 "/report?' + encodeURIComponent(saved), { mode: 'no-cors' });\n"
                 "localStorage.setItem('exits', '');\n"
                 "localStorage.removeItem('stay');\n"
                 "const add = (what) =>\n"
                 "  localStorage.setItem('exits', localStorage.getItem('exits') + what + ' ');\n"
                 "addEventListener('beforeunload', (event) => {\n"
                 "  add('beforeunload');\n"
                 "  if (localStorage.getItem('stay')) { event.preventDefault(); event.returnValue "
                 "= 'stay'; }\n"
                 "});\n"
                 "addEventListener('pagehide', () => add('pagehide'));\n"
                 "document.addEventListener('visibilitychange', () =>\n"
                 "  add('visibilitychange:' + document.visibilityState));\n"
                 "addEventListener('unload', () => add('unload'));\n"
                 "addEventListener('keydown', (event) => {\n"
                 "  if (event.key === 'x') window.close();\n"
                 "});\n"
                 "addEventListener('click', () => localStorage.setItem('stay', 'yes'));\n"
                 "</script></body></html>\n"}};
}

// Starts the launcher and waits for the page and its window.
std::optional<std::string> showPage(const Xvfb& x, Launcher& launcher) {
    if (!waitForScreen(
            x, [](const Screenshot& s) { return s.at(1000, 600).near(page); }, startLimit))
        return std::nullopt;
    const auto windows = waitForWindows(x, 1, 5s);
    if (!windows)
        return std::nullopt;
    return windows->front();
}

// What the next launch of `install` finds saved by the one before.
std::optional<std::string> nextLaunchFinds(const Xvfb& x, const Install& install,
                                           const Nginx& nginx) {
    Launcher next(x, install, std::nullopt, "next");
    return pageReport(nginx.accessLog(), 0, startLimit);
}

TEST(Exit, EveryWayOutRunsThePagesHandlersAndKeepsWhatTheySaved) {
    for (const WayOut& way : waysOut()) {
        SCOPED_TRACE(way.name);
        Xvfb x;
        Child manager({"openbox", "--sm-disable"}, {x.environment()});
        Nginx nginx;
        Install install(game(nginx.origin()));
        {
            Launcher launcher(x, install, std::nullopt);
            const auto window = showPage(x, launcher);
            ASSERT_TRUE(window) << launcher.log();
            ASSERT_TRUE(way.leave(x, launcher, *window));
            EXPECT_EQ(launcher.wait(10s), 0) << launcher.log();
        }
        const auto saved = nextLaunchFinds(x, install, nginx);
        ASSERT_TRUE(saved) << "the next launch reported nothing";
        EXPECT_EQ(*saved, "beforeunload visibilitychange:hidden pagehide ");
    }
}

// A page that asks to stay gets the standard question. Staying keeps the game running; leaving
// then ends the launcher, with the page's handlers run as on any other way out.
TEST(Exit, APageThatAsksToStayLetsThePlayerChoose) {
    Xvfb x;
    Child manager({"openbox", "--sm-disable"}, {x.environment()});
    Nginx nginx;
    Install install(game(nginx.origin()));
    {
        Launcher launcher(x, install, std::nullopt);
        const auto window = showPage(x, launcher);
        ASSERT_TRUE(window) << launcher.log();
        ASSERT_TRUE(x.xdotool({"mousemove", "640", "400", "click", "1"}));
        for (const char* answer : {"Escape", "Return"}) {
            SCOPED_TRACE(answer);
            ASSERT_TRUE(pressKeys(x, *window, "ctrl+q"));
            const auto windows = waitForWindows(x, 2, 10s);
            ASSERT_TRUE(windows) << "no question: " << keepScreenshot(x.screenshot(), "stay")
                                 << launcher.log();
            const std::string question =
                windows->front() == *window ? windows->back() : windows->front();
            ASSERT_TRUE(pressKeys(x, question, answer));
            if (std::string(answer) == "Escape") {
                EXPECT_EQ(launcher.wait(2s), std::nullopt) << "left although the player stayed";
                EXPECT_TRUE(waitForWindows(x, 1, 5s));
            }
        }
        EXPECT_EQ(launcher.wait(10s), 0) << launcher.log();
    }
    const auto saved = nextLaunchFinds(x, install, nginx);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, "beforeunload beforeunload visibilitychange:hidden pagehide ");
}

} // namespace
} // namespace vantorix::test
