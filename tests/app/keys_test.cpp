// Keys belong to the game first: the real launcher under Xvfb, with a page that either handles
// every key (preventDefault) or none, and the window's shortcuts pressed through xdotool. A
// shortcut may act only on a key that the page let go.
#include "harness.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;

constexpr Rgb page{200, 40, 90};
// The page paints a box at its top left once it has seen a key with Ctrl held.
constexpr Rgb sawCtrlKey{40, 200, 90};
constexpr int boxX = 100, boxY = 100;

// WebKit's start-up under Xvfb alone takes a few seconds.
constexpr auto startLimit = 40s;

// A game page that calls preventDefault on every key, or on none.
Files game(bool handlesKeys) {
    const std::string prevent = handlesKeys ? "event.preventDefault();" : "";
    return {{"index.html",
             "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>html, body { margin: 0; "
             "height: 100%; background: rgb(200, 40, 90); } #box { position: absolute; left: 0; "
             "top: 0; width: 200px; height: 200px; }</style></head>\n<body><div id=\"box\"></div>"
             "<script>\nfor (const type of ['keydown', 'keypress', 'keyup'])\n"
             "  addEventListener(type, (event) => {\n    " +
                 prevent +
                 "\n    if (event.ctrlKey)\n"
                 "      document.getElementById('box').style.background = 'rgb(40, 200, 90)';\n"
                 "  });\n</script></body></html>\n"}};
}

bool pageShows(const Screenshot& shot) {
    return shot.at(1000, 600).near(page) && shot.at(640, 400).near(page);
}

std::string describe(const Screenshot& shot, int x, int y) {
    const Rgb c = shot.at(x, y);
    return "(" + std::to_string(x) + "," + std::to_string(y) + ")=" + std::to_string(c.r) + "," +
           std::to_string(c.g) + "," + std::to_string(c.b);
}

// One launch of a game page, shown and with its window's id.
struct Shown {
    Install install;
    Launcher launcher;
    std::string window;

    Shown(const Xvfb& x, bool handlesKeys)
        : install(game(handlesKeys)), launcher(x, install, unreachable) {}
};

// Waits for the page of `shown` and finds its window; false (with why) when either is missing.
testing::AssertionResult show(const Xvfb& x, Shown& shown) {
    if (!waitForScreen(x, pageShows, startLimit))
        return testing::AssertionFailure()
               << "no page on screen: " << describe(x.screenshot(), 1000, 600) << "\n"
               << shown.launcher.log();
    const auto windows = waitForWindows(x, 1, 5s);
    if (!windows)
        return testing::AssertionFailure() << "no launcher window";
    shown.window = windows->front();
    return testing::AssertionSuccess();
}

// A window manager makes minimising, hiding and full screen real, so that each would show.
TEST(Keys, APageThatHandlesEveryKeyKeepsTheWindowOpenThroughCtrlWAndCtrlQ) {
    Xvfb x;
    Child manager({"openbox", "--sm-disable"}, {x.environment()});
    Shown shown(x, true);
    ASSERT_TRUE(show(x, shown));

    ASSERT_TRUE(pressKeys(x, shown.window, "ctrl+w"));
    // The page saw the key, so whatever the window was going to do with it has been decided.
    ASSERT_TRUE(waitForScreen(
        x, [](const Screenshot& s) { return s.at(boxX, boxY).near(sawCtrlKey); }, 10s))
        << "the page never saw Ctrl+W: " << describe(x.screenshot(), boxX, boxY);
    for (const char* keys : {"ctrl+q", "ctrl+m", "ctrl+h", "F11"})
        ASSERT_TRUE(pressKeys(x, shown.window, keys)) << keys;
    EXPECT_EQ(shown.launcher.wait(2s), std::nullopt) << shown.launcher.log();
    const auto shot = x.screenshot();
    EXPECT_TRUE(pageShows(shot)) << "the window was minimised, hidden or made full screen: "
                                 << describe(shot, 1000, 600);
    EXPECT_EQ(launcherWindows(x).size(), 1u);
    const auto size = windowSize(x, shown.window);
    ASSERT_TRUE(size);
    EXPECT_LT(size->width, Xvfb::width) << "full screen";
}

TEST(Keys, APageThatHandlesNoKeyLetsCtrlWAndCtrlQEndTheLauncher) {
    for (const char* keys : {"ctrl+w", "ctrl+q"}) {
        SCOPED_TRACE(keys);
        Xvfb x;
        Shown shown(x, false);
        ASSERT_TRUE(show(x, shown));
        ASSERT_TRUE(pressKeys(x, shown.window, keys));
        EXPECT_EQ(shown.launcher.wait(10s), 0) << shown.launcher.log();
    }
}

// Full screen needs a window manager to grant it.
TEST(Keys, F11GoesFullScreenWithoutTheMenuBarAndBackWithIt) {
    Xvfb x;
    Child manager({"openbox", "--sm-disable"}, {x.environment()});
    Shown shown(x, false);
    ASSERT_TRUE(show(x, shown));

    ASSERT_TRUE(pressKeys(x, shown.window, "F11"));
    // The page covers the whole screen, where the menu bar was too.
    const auto full = waitForScreen(
        x,
        [](const Screenshot& s) {
            return s.at(5, 5).near(page) && s.at(640, 5).near(page) &&
                   s.at(Xvfb::width - 5, Xvfb::height - 5).near(page);
        },
        10s);
    ASSERT_TRUE(full) << describe(x.screenshot(), 5, 5) << "\n" << shown.launcher.log();
    EXPECT_EQ(windowSize(x, shown.window), (Size{Xvfb::width, Xvfb::height}));

    ASSERT_TRUE(pressKeys(x, shown.window, "F11"));
    // Back in its frame, the window shows the dark menu bar right above the page again (the
    // window manager's title bar, above that, is light).
    const auto barAbovePage = [](const Screenshot& s) {
        constexpr int column = 900; // clear of the menu titles
        int top = 0;
        while (top < 200 && !s.at(column, top).near(page))
            ++top;
        if (top < 20 || top == 200)
            return false;
        for (int y = top - 15; y < top; ++y) {
            const Rgb c = s.at(column, y);
            if (std::max({c.r, c.g, c.b}) > 50)
                return false;
        }
        return true;
    };
    const auto framed = waitForScreen(x, barAbovePage, 10s);
    ASSERT_TRUE(framed) << "no menu bar above the page; kept as "
                        << keepScreenshot(x.screenshot(), "fullscreen-back");
    const auto size = windowSize(x, shown.window);
    ASSERT_TRUE(size);
    EXPECT_LT(size->width, Xvfb::width) << "still full screen";
}

} // namespace
} // namespace vantorix::test
