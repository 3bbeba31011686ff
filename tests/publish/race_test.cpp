// The game folder changing under a running publish, between the walk that judged each file and
// the read of its bytes: a file or a folder swapped for a symbolic link to a secret, or for a
// FIFO. The publish must read only what the walk accepted, or stop; it may never publish the
// secret, in a file or in a patch, nor hang. The swap is made while the publisher's first open
// of the published version.json waits (patches are made from it after the walk and before any
// game file is read), so it lands in the window every time.
#include "open_trap.hpp"
#include "run.hpp"
#include "temp_folder.hpp"
#include "content.hpp"
#include "release/digest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string secret = "the studio's private key";

// A data pack large enough to be patched, different for each level.
std::string level(char mark) {
    std::string bytes(1536 * 1024, mark);
    for (std::size_t i = 0; i < bytes.size(); i += 4096)
        bytes[i] = static_cast<char>(i / 4096);
    return bytes;
}

void swapForLink(const fs::path& file, const fs::path& secret) {
    fs::remove(file);
    fs::create_symlink(secret, file);
}

void swapForFifo(const fs::path& file) {
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
}

TEST(Race, AGameFileSwappedAfterTheWalkIsNeverPublished) {
    // index.html is only hashed; assets/level.dat changed since the last publish, so a patch is
    // made for it first.
    const struct {
        const char* row;
        const char* changed; // the path the publish names
        void (*swap)(const fs::path& game, const fs::path& secrets);
    } cases[] = {
        {"a file swapped for a link to a secret", "index.html",
         [](const fs::path& game, const fs::path& secrets) {
             swapForLink(game / "index.html", secrets / "index.html");
         }},
        {"a large file swapped for a link to a secret", "assets/level.dat",
         [](const fs::path& game, const fs::path& secrets) {
             swapForLink(game / "assets" / "level.dat", secrets / "level.dat");
         }},
        {"a folder swapped for a link to a folder of secrets", "assets/level.dat",
         [](const fs::path& game, const fs::path& secrets) {
             fs::remove_all(game / "assets");
             fs::create_directory_symlink(secrets, game / "assets");
         }},
        {"a file swapped for a FIFO, which no one writes", "index.html",
         [](const fs::path& game, const fs::path&) { swapForFifo(game / "index.html"); }},
        {"a large file swapped for a FIFO", "assets/level.dat",
         [](const fs::path& game, const fs::path&) { swapForFifo(game / "assets" / "level.dat"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const TempFolder root;
        const fs::path game = root / "game";
        const fs::path out = root / "out";
        const fs::path secrets = root / "secrets";
        writeFile(game / "index.html", "<p>1</p>");
        writeFile(game / "assets" / "level.dat", level('1'));
        writeFile(secrets / "index.html", secret);
        writeFile(secrets / "level.dat", secret);
        const std::vector<std::string> first{game.string(), out.string(), "--version", "1"};
        ASSERT_EQ(runPublish(first).status, 0);
        const std::string published = readFile(out / "version.json");
        writeFile(game / "assets" / "level.dat", level('2'));

        std::string why;
        auto trap = OpenTrap::set(out / "version.json", why);
        if (!trap)
            GTEST_SKIP() << why;
        RunningPublish run({game.string(), out.string(), "--version", "2"});
        ASSERT_TRUE(trap->spring([&] { c.swap(game, secrets); }, 30s));
        auto ran = run.waitFor(30s);
        ASSERT_TRUE(ran) << "the publish hangs";

        EXPECT_EQ(ran->status, 1) << ran->err;
        EXPECT_THAT(ran->err, HasSubstr((game / c.changed).string() +
                                        ": the file changed while it was being published"));
        EXPECT_THAT(ran->err, HasSubstr("version.json was not written"));
        EXPECT_EQ(readFile(out / "version.json"), published);
        // Neither the secret itself nor a patch to it, which is named by its digest.
        for (const auto& [path, bytes] : treeOf(out)) {
            EXPECT_THAT(bytes, ::testing::Not(HasSubstr(secret))) << path;
            EXPECT_THAT(path, ::testing::Not(HasSubstr(digestOf(secret))));
        }
    }
}

} // namespace
} // namespace vantorix::test
