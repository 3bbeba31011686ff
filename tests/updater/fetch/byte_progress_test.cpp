// The download step's fraction of bytes, fed as the transfers would feed it.
#include "updater/fetch/byte_progress.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vantorix::updater {
namespace {

// One event fed to the progress and the fraction it must show right after. The rows fill it by
// position, so the order of the fields matters.
struct Step {
    enum Op { sized, unsized, received, finished } op;
    std::size_t file;
    // The announced length for sized, the bytes of this piece alone for received: 250 and then 750
    // complete a file of 1000. The other two events ignore it.
    std::int64_t value = 0;
    double fraction; // expected afterwards
};

TEST(ByteProgress, FollowsTheBytesWeightedBySizeAndNeverGoesBack) {
    struct Case {
        const char* name;
        // Known from the start, so files not yet heard of already hold back the fraction.
        std::size_t files;
        std::vector<Step> steps;
    };
    // One file of 100 bytes is done and the two unknown ones are taken to be as large: 100 / 300.
    const double third = 1.0 / 3;
    // After file 0 (100 bytes), file 1 says 1000: the 550 it guesses for file 2 and the 1000
    // still to come make the rest, and the fraction goes on from a third at the slower pace.
    const double afterHalf = third + (1 - third) * 500 / 1550;
    // 500 bytes of file 1 and the 550 guessed for file 2 remain, so the fraction goes from about
    // 0.548 to 0.763. File 2 then turns out to have 50 bytes, and those alone cover all that is
    // left.
    const double afterWhole = afterHalf + (1 - afterHalf) * 500 / 1050;
    // Where only one of two files has a size, the other counts as equally large: 30 bytes of a
    // 60-byte file give 30 / 120 = 0.25, and 25 bytes sent for a length of 10 count as 10 / 20 =
    // 0.5.
    const Case cases[] = {
        {"one file moves with its bytes",
         1,
         {{Step::sized, 0, 1000, 0},
          {Step::received, 0, 250, 0.25},
          {Step::received, 0, 750, 1},
          {Step::finished, 0, 0, 1}}},
        {"a large file weighs more than a small one",
         2,
         {{Step::sized, 0, 100, 0},
          {Step::sized, 1, 900, 0},
          {Step::received, 0, 100, 0.1},
          {Step::finished, 0, 0, 0.1},
          {Step::received, 1, 450, 0.55},
          {Step::received, 1, 450, 1},
          {Step::finished, 1, 0, 1}}},
        {"a later, larger file slows the pace and sends nothing back",
         3,
         {{Step::sized, 0, 100, 0},
          {Step::received, 0, 100, third},
          {Step::finished, 0, 0, third},
          {Step::sized, 1, 1000, third},
          {Step::received, 1, 500, afterHalf},
          {Step::received, 1, 500, afterWhole},
          {Step::finished, 1, 0, afterWhole},
          {Step::sized, 2, 50, afterWhole},
          {Step::received, 2, 50, 1},
          {Step::finished, 2, 0, 1}}},
        {"without sizes, whole files count alike",
         3,
         {{Step::unsized, 0, 0, 0},
          {Step::received, 0, 5000, 0},
          {Step::finished, 0, 0, third},
          {Step::unsized, 1, 0, third},
          {Step::finished, 1, 0, 2 * third},
          {Step::finished, 2, 0, 1}}},
        {"bytes past the announced length move nothing",
         2,
         {{Step::sized, 0, 10, 0}, {Step::received, 0, 25, 0.5}, {Step::sized, 0, 99, 0.5}}},
        {"bytes that came before the size count once it is known",
         2,
         {{Step::received, 0, 30, 0}, {Step::sized, 0, 60, 0.25}, {Step::received, 0, 30, 0.5}}},
        {"an empty file moves nothing, and the last one finishes the bar",
         2,
         {{Step::sized, 0, 0, 0},
          {Step::finished, 0, 0, 0},
          {Step::sized, 1, 80, 0},
          {Step::received, 1, 40, 0.5},
          {Step::finished, 1, 0, 1}}},
        {"nothing to fetch is complete", 0, {}},
    };
    for (const auto& c : cases) {
        ByteProgress progress(c.files);
        // This row has no steps, so the loop below would check nothing for it.
        if (c.files == 0) {
            EXPECT_EQ(progress.fraction(), 1.0) << c.name;
        }
        double last = progress.fraction();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            switch (step.op) {
            case Step::sized:
                progress.sized(step.file, step.value);
                break;
            case Step::unsized:
                // No length at all, unlike a length of 0, which announces an empty file.
                progress.sized(step.file, std::nullopt);
                break;
            case Step::received:
                progress.received(step.file, step.value);
                break;
            case Step::finished:
                progress.finished(step.file);
                break;
            }
            EXPECT_NEAR(progress.fraction(), step.fraction, 1e-9) << c.name << ", step " << i + 1;
            // No tolerance here: even a step back too small for the check above fails.
            EXPECT_GE(progress.fraction(), last) << c.name << ", step " << i + 1;
            last = progress.fraction();
        }
    }
}

} // namespace
} // namespace vantorix::updater
