// The build's copy of the shipped game and vantorix-publish decide every name alike, with the
// launcher's rules: one table, run through both real programs. A game that builds can always be
// published, and what is published can always be taken by the launcher.
#include "run.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

enum class Outcome { ships, skipped, refused };

struct Case {
    std::string name; // a file added beside index.html
    Outcome outcome;
    std::string subject; // how the line about it names it
};

const Case cases[] = {
    {"-dash.js", Outcome::ships, ""},
    {"a./b.js", Outcome::ships, ""},
    {"UPPER_case-1.JS", Outcome::ships, ""},
    {"sub/version.json", Outcome::ships, ""},
    // An editor's or a version control's files: skipped, a folder as a whole.
    {".DS_Store", Outcome::skipped, "\".DS_Store\""},
    {".jshintrc", Outcome::skipped, "\".jshintrc\""},
    {".gitattributes", Outcome::skipped, "\".gitattributes\""},
    {"sub/.DS_Store", Outcome::skipped, "\"sub/.DS_Store\""},
    {".git/objects/ab", Outcome::skipped, "\".git/\""},
    {"a/.b/c.js", Outcome::skipped, "\"a/.b/\""},
    // Names no update could ever replace.
    {"Stile(1).css", Outcome::refused, "\"Stile(1).css\""},
    {"my file.png", Outcome::refused, "\"my file.png\""},
    {"caf\xC3\xA9.png", Outcome::refused, "\"caf\xC3\xA9.png\""},
    {"a..b.js", Outcome::refused, "\"a..b.js\""},
    {"x~", Outcome::refused, "\"x~\""},
    {"a+b.js", Outcome::refused, "\"a+b.js\""},
    {"line\nend", Outcome::refused, "\"line\\x0Aend\""},
    {"my music/a.ogg", Outcome::refused, "\"my music/\""},
};

struct Program {
    std::string label;
    // Runs it over `game`, writing into `out`.
    std::function<Ran(const fs::path& game, const fs::path& out)> run;
};

// The game files a run wrote: the publisher's manifest left aside.
std::map<std::string, std::string> gameFilesIn(const fs::path& out) {
    auto tree = treeOf(out);
    tree.erase("version.json");
    return tree;
}

const Program programs[] = {
    {"the build's game copy",
     [](const fs::path& game, const fs::path& out) {
         return runProgram(VANTORIX_GAME_COPY, {game.string(), out.string()});
     }},
    {"vantorix-publish",
     [](const fs::path& game, const fs::path& out) {
         return runPublish({game.string(), out.string(), "--version", "2.0"});
     }},
};

// The lines of `err` that mention `subject`.
std::size_t linesNaming(const std::string& err, const std::string& subject) {
    const auto lines = linesOf(err);
    return static_cast<std::size_t>(std::ranges::count_if(
        lines, [&](const std::string& line) { return line.find(subject) != std::string::npos; }));
}

TEST(Names, TheBuildAndThePublisherAgreeOnEveryName) {
    for (const Program& program : programs) {
        for (const Case& c : cases) {
            const std::string label = program.label + ", " + c.name;
            const TempFolder folder;
            const fs::path game = folder / "game";
            const fs::path out = folder / "out";
            writeFile(game / "index.html", "<html>");
            writeFile(game / c.name, "x");

            const Ran ran = program.run(game, out);
            switch (c.outcome) {
            case Outcome::ships:
                EXPECT_EQ(ran.status, 0) << label << ": " << ran.err;
                EXPECT_EQ(ran.err.find(c.name), std::string::npos) << label << ": " << ran.err;
                EXPECT_EQ(gameFilesIn(out), (std::map<std::string, std::string>{
                                                {"index.html", "<html>"}, {c.name, "x"}}))
                    << label;
                break;
            case Outcome::skipped:
                EXPECT_EQ(ran.status, 0) << label << ": " << ran.err;
                EXPECT_EQ(linesNaming(ran.err, "skipped " + c.subject), 1u)
                    << label << ": " << ran.err;
                EXPECT_EQ(linesOf(ran.err).size(), 1u) << label << ": " << ran.err;
                EXPECT_EQ(gameFilesIn(out),
                          (std::map<std::string, std::string>{{"index.html", "<html>"}}))
                    << label;
                break;
            case Outcome::refused:
                EXPECT_NE(ran.status, 0) << label;
                EXPECT_EQ(linesNaming(ran.err, c.subject), 1u) << label << ": " << ran.err;
                // Stopped before anything was written.
                EXPECT_FALSE(fs::exists(out)) << label;
                break;
            }
        }
    }
}

// The build copies again after every change to the game; its copy must then be the game as it
// is now, since that copy is what the package ships.
TEST(BuildCopy, FollowsTheGameAsFilesChangeAndGo) {
    const TempFolder folder;
    const fs::path game = folder / "game";
    const fs::path out = folder / "out";
    writeFile(game / "index.html", "<html>");
    writeFile(game / "levels/one/a.pck", "a");
    writeFile(game / "style.css", "old");
    const auto copy = [&] {
        return runProgram(VANTORIX_GAME_COPY, {game.string(), out.string(), "--keep", "made.wasm"});
    };
    ASSERT_EQ(copy().status, 0);
    writeFile(out / "made.wasm", "built by another step");

    fs::remove_all(game / "levels");
    writeFile(game / "style.css", "new, and longer");
    const Ran again = copy();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(treeOf(out),
              (std::map<std::string, std::string>{{"index.html", "<html>"},
                                                  {"made.wasm", "built by another step"},
                                                  {"style.css", "new, and longer"}}));
    EXPECT_FALSE(fs::exists(out / "levels"));
}

} // namespace
} // namespace vantorix::test
