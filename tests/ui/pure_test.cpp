// The update screen's numbers and choices, without a display.
#include "ui/progress.hpp"
#include "ui/rounded_font.hpp"
#include "ui/tween.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantorix::ui {
namespace {

// The width is the done share of a 360 wide bar: 3 of 12 gives 360 * 3 / 12 = 90. A total of 0
// must give width 0 rather than a division by zero, and the text still shows the numbers as they
// are.
TEST(Progress, TextAndFillWidth) {
    struct Case {
        long long done, of;
        const char* text;
        double width;
    };
    const Case cases[] = {
        {0, 12, "0 of 12 files \u00B7 your saves stay safe", 0},
        {3, 12, "3 of 12 files \u00B7 your saves stay safe", 90},
        {12, 12, "12 of 12 files \u00B7 your saves stay safe", 360},
        {5, 0, "5 of 0 files \u00B7 your saves stay safe", 0},
        {1, 3, "1 of 3 files \u00B7 your saves stay safe", 120},
        {2, 7, "2 of 7 files \u00B7 your saves stay safe", 102.857142857142857},
        {1234567, 2000000, "1234567 of 2000000 files \u00B7 your saves stay safe", 222.22206},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progressText(c.done, c.of), c.text) << c.done << " of " << c.of;
        EXPECT_DOUBLE_EQ(fillWidthFor(c.done, c.of, 360), c.width) << c.done << " of " << c.of;
    }
}

TEST(Tween, ClockStartsAtTheFirstFrameAndEndsOnTarget) {
    // From 0 to 90 over 200'000 microseconds, counted from the first time passed to at().
    Tween tween(0, 90, 200'000);
    EXPECT_FALSE(tween.finished()) << "not started before it is sampled";
    const std::int64_t first = 7'000'000; // long after it was made: the motion still shows whole
    EXPECT_DOUBLE_EQ(tween.at(first), 0);
    // A tenth of the way in, a steady pace would have reached exactly 9; easing in must be below
    // that.
    EXPECT_LT(tween.at(first + 20'000), 90 * 0.1) << "eases in";
    EXPECT_DOUBLE_EQ(tween.at(first + 100'000), 45);
    EXPECT_GT(tween.at(first + 180'000), 90 * 0.9) << "eases out";
    // Sampled just short of the end: the motion must not count as finished until a frame reaches
    // the full duration.
    tween.at(first + 199'000);
    EXPECT_FALSE(tween.finished());
    EXPECT_DOUBLE_EQ(tween.at(first + 200'000), 90);
    EXPECT_TRUE(tween.finished());
    EXPECT_DOUBLE_EQ(tween.at(first + 900'000), 90);

    // A fill that follows bytes sets off at full pace, so a motion cut short by the next report
    // has covered ground, and still ends on its target.
    Tween follow(0, 90, 200'000, Tween::Easing::out);
    EXPECT_DOUBLE_EQ(follow.at(first), 0);
    // The same tenth of the time must give more than 13.5 here, where a steady pace gives 9.
    EXPECT_GT(follow.at(first + 20'000), 90 * 0.15);
    EXPECT_DOUBLE_EQ(follow.at(first + 200'000), 90);
}

TEST(Tween, OnASlowMachineTheMotionTakesItsLeastFramesRatherThanJumping) {
    // Frames half a second apart, longer than the whole motion.
    Tween fade(1, 0, 350'000, Tween::Easing::inOut, 4);
    std::vector<double> seen;
    // The limit of 10 frames ends the loop even if the fade never finishes.
    for (std::int64_t frame = 0; !fade.finished() && frame < 10; ++frame)
        seen.push_back(fade.at(frame * 500'000));
    ASSERT_EQ(seen.size(), 5u) << "the start, then four steps";
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), 0);
    // Leaves out the first and last samples; those between must fall strictly and stay above 0, so
    // no step is wasted or ends early.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i)
        EXPECT_TRUE(seen[i] < seen[i - 1] && seen[i] > 0) << "frame " << i << ": " << seen[i];
}

TEST(RoundedFont, PicksAnInstalledRoundedFamily) {
    struct Case {
        std::vector<FontFamily> installed;
        const char* system;
        std::optional<std::string> expected;
    };
    // The cases pin the choice down: weight 900 beats a 400 listed first, the system font's own
    // rounded sibling beats a heavier family, icon fonts are passed over, "round" inside a longer
    // word does not count, and capitals do not matter. With no match the result is empty.
    const Case cases[] = {
        {{{"DejaVu Sans", 700}, {"Liberation Sans", 700}}, "DejaVu Sans", std::nullopt},
        {{}, "", std::nullopt},
        {{{"Varela Round", 400}, {"M PLUS Rounded 1c", 900}}, "Cantarell", "M PLUS Rounded 1c"},
        {{{"M PLUS Rounded 1c", 900}, {"Inter Rounded", 700}}, "Inter", "Inter Rounded"},
        {{{"Material Symbols Rounded", 700}, {"Material Icons Round", 400}}, "", std::nullopt},
        {{{"Quicksand", 700}, {"Comfortaa", 700}}, "DejaVu Sans", "Comfortaa"},
        {{{"Groundhog Sans", 900}, {"Around", 900}, {"Roundel", 900}}, "", std::nullopt},
        {{{"ARIAL ROUNDED MT", 700}, {"DejaVu Sans", 700}}, "", "ARIAL ROUNDED MT"},
    };
    for (const auto& c : cases) {
        std::string names;
        for (const auto& f : c.installed)
            names += f.name + "; ";
        EXPECT_EQ(pickRoundedFamily(c.installed, c.system), c.expected)
            << "installed: " << names << "system: " << c.system;
    }
}

} // namespace
} // namespace vantorix::ui
