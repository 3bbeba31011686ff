/*
 * Checks the file operations of platform::FileManager against a real file system, in a temporary
 * folder. Each test prepares its files with the test helpers or std::filesystem, calls the
 * manager, and then mostly looks at the disk by those other means, so that a wrong result cannot
 * hide behind a matching error in the manager. Refused calls matter as much as successful ones:
 * several tests also check that a refusal left the existing files as they were.
 */
#include "platform/file_manager.hpp"
#include "temp_folder.hpp"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;

// A view of the text without a copy or a terminating null; the text must outlive the span, as the
// literals and the local string used here do.
std::span<const std::byte> bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

class FileOperations : public ::testing::Test {
  protected:
    TempFolder root;
    platform::FileManager fm;
};

TEST_F(FileOperations, ExistsFollowsLinksAndNeverFails) {
    writeFile(root / "file", "x");
    fs::create_directory(root / "folder");
    fs::create_symlink(root / "file", root / "link");
    fs::create_symlink(root / "gone", root / "dangling");
    EXPECT_TRUE(fm.exists(root / "file"));
    EXPECT_TRUE(fm.exists(root / "folder"));
    EXPECT_TRUE(fm.exists(root / "link"));
    EXPECT_FALSE(fm.exists(root / "dangling"));
    // A path that runs through a regular file counts as absent, just like the empty path below.
    EXPECT_FALSE(fm.exists(root / "file" / "below"));
    EXPECT_FALSE(fm.exists(""));
}

TEST_F(FileOperations, MoveRenamesButNeverReplaces) {
    fs::create_directories(root / "a" / "inner");
    writeFile(root / "a" / "inner" / "f", "1");
    ASSERT_TRUE(fm.move(root / "a", root / "b"));
    EXPECT_EQ(readFile(root / "b" / "inner" / "f"), "1");
    EXPECT_FALSE(fs::exists(root / "a"));

    // A plain rename would silently replace an empty folder or a file.
    fs::create_directory(root / "empty");
    EXPECT_FALSE(fm.move(root / "b", root / "empty"));
    writeFile(root / "f1", "1");
    writeFile(root / "f2", "2");
    EXPECT_FALSE(fm.move(root / "f1", root / "f2"));
    EXPECT_EQ(readFile(root / "f2"), "2");
    EXPECT_FALSE(fm.move(root / "missing", root / "new"));
    // The refused move onto the empty folder must also leave its source whole.
    EXPECT_TRUE(fs::exists(root / "b" / "inner" / "f"));
}

TEST_F(FileOperations, CopyNeedsAFreshDestination) {
    writeFile(root / "f", "contents");
    ASSERT_TRUE(fm.copy(root / "f", root / "g"));
    EXPECT_EQ(readFile(root / "g"), "contents");
    writeFile(root / "h", "old");
    EXPECT_FALSE(fm.copy(root / "f", root / "h"));
    EXPECT_EQ(readFile(root / "h"), "old");
    EXPECT_FALSE(fm.copy(root / "missing", root / "i"));
}

TEST_F(FileOperations, RemoveTakesWholeTreesAndToleratesMissingItems) {
    writeFile(root / "t" / "a" / "b" / "c", "x");
    EXPECT_TRUE(fm.remove(root / "t"));
    EXPECT_FALSE(fs::exists(root / "t"));
    // The tree is already gone here, and removing it again still counts as success.
    EXPECT_TRUE(fm.remove(root / "t"));
}

TEST_F(FileOperations, ManyThreadsCreatingTheSameFoldersAllSucceed) {
    // Each round, every thread creates the same fresh nested path at the same moment.
    constexpr int threads = 8;
    // A new top folder for each round makes the threads race for every level of the path, not just
    // the last. A lost race shows only now and then, hence the many rounds.
    for (int round = 0; round < 200; ++round) {
        const fs::path target = root / std::to_string(round) / "a" / "b" / "c";
        std::atomic<int> waiting{threads};
        std::atomic<int> failures{0};
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                // A starting gate: each thread counts itself in and spins until the count reaches
                // 0, so that all eight call createFolder as nearly together as possible.
                --waiting;
                while (waiting.load() > 0) {
                }
                if (!fm.createFolder(target))
                    ++failures;
            });
        // Destroying a jthread joins it, so after this the failure count is final and no thread
        // still refers to this round's locals.
        workers.clear();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        ASSERT_TRUE(fs::is_directory(target));
    }
    writeFile(root / "file", "x");
    // An existing folder is accepted, but a file in its place is not, nor is a file as a parent.
    EXPECT_FALSE(fm.createFolder(root / "file"));
    EXPECT_FALSE(fm.createFolder(root / "file" / "below"));
}

TEST_F(FileOperations, WriteCreatesOrReplacesTheWholeFile) {
    ASSERT_TRUE(fm.write(root / "f", bytes("a longer first text")));
    // Shorter than the first text on purpose: without truncation, the file would read "shortger
    // first text".
    ASSERT_TRUE(fm.write(root / "f", bytes("short")));
    EXPECT_EQ(readFile(root / "f"), "short");
    ASSERT_TRUE(fm.write(root / "empty", bytes("")));
    EXPECT_EQ(fs::file_size(root / "empty"), 0u);
    // Unlike createFolder, write does not make missing parent folders.
    EXPECT_FALSE(fm.write(root / "no" / "parent", bytes("x")));
}

TEST_F(FileOperations, ReadingGivesEveryByteInOrder) {
    // Larger than one piece, and not a multiple of it.
    std::string big(3 * (1 << 20) + 12345, '\0');
    // The i / 7 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0 while byte
    // 1048576 is 36, so 1 MiB stretches that were swapped or read twice would not match.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + i / 7);
    writeFile(root / "big", big);
    const auto read = fm.read(root / "big");
    ASSERT_TRUE(read);
    // With both ends given, std::equal compares the lengths too, so a read cut short fails.
    EXPECT_TRUE(std::equal(read->begin(), read->end(), bytes(big).begin(), bytes(big).end()));

    writeFile(root / "empty", "");
    ASSERT_TRUE(fm.read(root / "empty"));
    EXPECT_TRUE(fm.read(root / "empty")->empty());
    fs::create_directory(root / "folder");
    EXPECT_FALSE(fm.read(root / "folder"));
    EXPECT_FALSE(fm.read(root / "missing"));
}

TEST_F(FileOperations, TextIsStrictUtf8WithNothingTrimmed) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The mark and "1.2" are separate literals because a hex escape would otherwise swallow the
    // "1" as another digit. The text with a null byte needs its length of 3, or the string would
    // end after "a".
    const Case cases[] = {
        {"1.2", true},
        {"1.2\n", true},
        {" 1.2 ", true},
        {"\xef\xbb\xbf"
         "1.2",
         true}, // a byte-order mark stays part of the text
        {std::string("a\0b", 3), true},
        {"caf\xc3\xa9 \xf0\x9f\x8e\xae", true},
        {"\xff", false},
        {"\xc3", false},             // cut short
        {"\xc0\xaf", false},         // overlong "/"
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
    };
    for (const auto& c : cases) {
        writeFile(root / "marker", c.bytes);
        const auto text = fm.readText(root / "marker");
        EXPECT_EQ(text.has_value(), c.valid) << c.bytes;
        if (text) {
            EXPECT_EQ(*text, c.bytes) << c.bytes;
        }
    }
}

TEST_F(FileOperations, AttributesGiveSizeAndModificationTime) {
    writeFile(root / "f", "12345");
    // The first entry leaves the access time alone; the second sets the modification time to a
    // quarter of a second past a whole one, so that dropped or misplaced nanoseconds are noticed.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "f").c_str(), times, 0), 0);
    const auto attributes = fm.attributes(root / "f");
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 5);
    EXPECT_EQ(attributes->modifiedSeconds, 1700000000);
    EXPECT_EQ(attributes->modifiedNanoseconds, 250000000);
    EXPECT_FALSE(fm.attributes(root / "missing"));
}

} // namespace
} // namespace vantorix::test
