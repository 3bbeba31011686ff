// The update screen in a real window under Xvfb, through the demo program: what it shows, and
// how Escape skips and removes it.
#include "x_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;

constexpr Rgb gold{255, 210, 122};
constexpr Rgb cyan{115, 242, 255};
constexpr Rgb background{13, 10, 36};
constexpr Rgb track{37, 34, 57}; // white at 0.1 over the background
constexpr Rgb page{32, 64, 56};  // the demo's stand-in page

// Without a window manager the 1280 × 720 window sits at the origin, so the screen's column is
// centred on (640, 360) and the 360-wide bar spans x 460 to 819.
constexpr int centreX = 640, barLeft = centreX - 180;

// The top row of the bar, found by its cyan fill at `x`.
std::optional<int> barTop(const Screenshot& shot, int x) {
    for (int y = 200; y < 520; ++y)
        if (shot.at(x, y).near(cyan))
            return y;
    return std::nullopt;
}

int countNear(const Screenshot& shot, Rgb colour, int left, int top, int right, int bottom) {
    int count = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            count += shot.at(x, y).near(colour) ? 1 : 0;
    return count;
}

TEST(UpdateScreen, ShowsTheTitleAndTheBarThenEscapeSkipsAndRemovesIt) {
    Xvfb x;
    Child demo({UPDATE_VIEW_DEMO, "--hold", "--done", "2", "--of", "5"}, {x.environment()}, true);

    // Wait for the first frames: the fill shows once the window has painted.
    Screenshot shot;
    std::optional<int> top;
    for (auto deadline = Clock::now() + 30s; !top && Clock::now() < deadline;) {
        shot = x.screenshot();
        top = barTop(shot, barLeft + 10);
        if (!top)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(top) << "no cyan fill on screen";
    const int middle = *top + 5;

    EXPECT_TRUE(shot.at(10, 10).near(background));
    EXPECT_TRUE(shot.at(1270, 710).near(background));
    // 2 of 5 files: the fill covers 144 of the 360 pixels, the track shows beyond.
    EXPECT_TRUE(shot.at(barLeft + 140, middle).near(cyan));
    EXPECT_TRUE(shot.at(barLeft + 170, middle).near(track));
    EXPECT_TRUE(shot.at(barLeft + 355, middle).near(track));
    EXPECT_TRUE(shot.at(barLeft + 365, middle).near(background));
    EXPECT_TRUE(shot.at(barLeft + 5, *top + 9).near(cyan));
    EXPECT_FALSE(shot.at(barLeft + 70, *top + 10).near(cyan)) << "the bar is 10 pixels high";
    // The gold title lies above the bar, centred on the column.
    const int titleGold = countNear(shot, gold, barLeft, *top - 60, barLeft + 360, *top - 10);
    EXPECT_GT(titleGold, 300);
    EXPECT_EQ(countNear(shot, gold, barLeft, *top - 60, centreX - 170, *top - 10), 0);
    EXPECT_GT(countNear(shot, gold, barLeft, *top - 60, centreX, *top - 10), titleGold * 3 / 10);
    EXPECT_GT(countNear(shot, gold, centreX, *top - 60, barLeft + 360, *top - 10),
              titleGold * 3 / 10);

    // Escape goes to the window under the pointer (no window manager gives focus).
    ASSERT_TRUE(x.xdotool({"mousemove", "100", "100"}));
    ASSERT_TRUE(x.xdotool({"key", "Escape"}));
    EXPECT_EQ(demo.readLine(Clock::now() + 10s), "skip");
    EXPECT_EQ(demo.readLine(Clock::now() + 10s), "removed");

    // The window repaints without the screen on its next frame.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        shot = x.screenshot();
        if (shot.at(10, 10).near(page))
            break;
    }
    EXPECT_TRUE(shot.at(10, 10).near(page));
    EXPECT_EQ(countNear(shot, gold, barLeft, *top - 60, barLeft + 360, *top - 10), 0);
    EXPECT_FALSE(shot.at(barLeft + 10, middle).near(cyan));

    // With the screen gone, its action has left the window: Escape no longer skips.
    ASSERT_TRUE(x.xdotool({"key", "Escape"}));
    EXPECT_EQ(demo.readLine(Clock::now() + 500ms), std::nullopt);
}

// Cyan at `alpha` over the screen's background.
Rgb tint(double alpha) {
    const auto mix = [alpha](int from, int to) {
        return static_cast<int>(std::lround(from + alpha * (to - from)));
    };
    return {mix(background.r, cyan.r), mix(background.g, cyan.g), mix(background.b, cyan.b)};
}

TEST(UpdateScreen, TheSkipButtonLightsUpWhenHoveredAndMoreWhenPressed) {
    Xvfb x;
    Child demo({UPDATE_VIEW_DEMO, "--hold"}, {x.environment()}, true);
    std::optional<int> top;
    for (auto deadline = Clock::now() + 30s; !top && Clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        top = barTop(x.screenshot(), barLeft + 10);
    ASSERT_TRUE(top) << "no cyan fill on screen";

    // The button's top edge: its outline, cyan at 0.6, on the middle column below the text.
    const Rgb outline = tint(0.6);
    const Screenshot shot = x.screenshot();
    int buttonTop = *top + 30;
    while (buttonTop < *top + 150 && !shot.at(centreX, buttonTop).near(outline, 12))
        ++buttonTop;
    ASSERT_LT(buttonTop, *top + 150) << "no skip button below the bar";
    // Inside the button, left of its title.
    const int faceX = centreX - 85, faceY = buttonTop + 15;
    EXPECT_TRUE(shot.at(faceX, faceY).near(background)) << "flat until the pointer comes";

    const auto waitFor = [&](Rgb colour) {
        for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;
             std::this_thread::sleep_for(10ms))
            if (x.pixel(faceX, faceY).near(colour, 4))
                return true;
        return false;
    };
    ASSERT_TRUE(x.xdotool({"mousemove", std::to_string(faceX), std::to_string(faceY)}));
    EXPECT_TRUE(waitFor(tint(0.14))) << "hovered: " << x.pixel(faceX, faceY).r << ","
                                     << x.pixel(faceX, faceY).g << "," << x.pixel(faceX, faceY).b;
    ASSERT_TRUE(x.xdotool({"mousedown", "1"}));
    EXPECT_TRUE(waitFor(tint(0.3))) << "pressed: " << x.pixel(faceX, faceY).r << ","
                                    << x.pixel(faceX, faceY).g << "," << x.pixel(faceX, faceY).b;
    // Let go away from the button: that is no click.
    ASSERT_TRUE(x.xdotool({"mousemove", "100", "100"}));
    ASSERT_TRUE(x.xdotool({"mouseup", "1"}));
    EXPECT_TRUE(waitFor(background)) << "the look stayed after the pointer left";
    EXPECT_EQ(demo.readLine(Clock::now() + 500ms), std::nullopt) << "a release elsewhere skipped";
}

} // namespace
} // namespace vantorix::test
