/*
 * Runs FileManager on real files and checks what it leaves on the disk. Each test prepares its
 * items in a temporary folder, calls the operations, and compares their results with contents and
 * file states mostly read back by other means, so that a reported success is not taken at its
 * word. Expected failures arrive as a false result rather than an exception. Two tests add
 * threads: one to make folder creation race, the other to put a time limit on calls that might
 * block.
 */
#include "platform/file_manager.hpp"
#include "temp_folder.hpp"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes(std::string_view text) {
    // The span points into the caller's text and owns nothing, so that text must outlive the call.
    // The length comes from the view, so a literal's terminating zero is not counted and "" gives
    // an empty span.
    return std::as_bytes(std::span(text.data(), text.size()));
}

class FileOperations : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so names such as "f" and "file" can be used
    // again without meeting an earlier test's leftovers.
    TempFolder root;
    platform::FileManager fm;
};

TEST_F(FileOperations, ExistsFollowsLinksAndNeverFails) {
    writeFile(root / "file", "x");
    fs::create_directory(root / "folder");
    fs::create_symlink(root / "file", root / "link");
    // Nothing ever creates "gone": the link itself is there, but following it leads nowhere, and
    // exists() answers for the target.
    fs::create_symlink(root / "gone", root / "dangling");
    EXPECT_TRUE(fm.exists(root / "file"));
    EXPECT_TRUE(fm.exists(root / "folder"));
    EXPECT_TRUE(fm.exists(root / "link"));
    EXPECT_FALSE(fm.exists(root / "dangling"));
    // A path below a regular file fails with ENOTDIR rather than ENOENT; the answer is still a
    // plain false.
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
    // The refused moves must not have disturbed their source either.
    EXPECT_TRUE(fs::exists(root / "b" / "inner" / "f"));
}

TEST_F(FileOperations, CopyNeedsAFreshDestination) {
    writeFile(root / "f", "contents");
    ASSERT_TRUE(fm.copy(root / "f", root / "g"));
    EXPECT_EQ(readFile(root / "g"), "contents");
    writeFile(root / "h", "old");
    EXPECT_FALSE(fm.copy(root / "f", root / "h"));
    // A refusal has to come before the destination is opened for truncation, or "old" would be
    // lost.
    EXPECT_EQ(readFile(root / "h"), "old");
    EXPECT_FALSE(fm.copy(root / "missing", root / "i"));
}

TEST_F(FileOperations, RemoveTakesWholeTreesAndToleratesMissingItems) {
    writeFile(root / "t" / "a" / "b" / "c", "x");
    EXPECT_TRUE(fm.remove(root / "t"));
    EXPECT_FALSE(fs::exists(root / "t"));
    // The second call finds nothing and still succeeds: the result means that the item is gone,
    // not that something was deleted.
    EXPECT_TRUE(fm.remove(root / "t"));
}

TEST_F(FileOperations, ManyThreadsCreatingTheSameFoldersAllSucceed) {
    // Each round, every thread creates the same fresh nested path at the same moment.
    constexpr int threads = 8;
    // A collision needs threads to meet within a few system calls, so one round proves little. The
    // round number gives a fresh path, with four folders to create, for example "0/a/b/c".
    for (int round = 0; round < 200; ++round) {
        const fs::path target = root / std::to_string(round) / "a" / "b" / "c";
        std::atomic<int> waiting{threads};
        std::atomic<int> failures{0};
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                // A spinning barrier: each thread counts itself in and goes on once the count
                // falls from 8 to 0, so the calls start together. The count must equal the number
                // of threads started, or they would spin for ever.
                --waiting;
                while (waiting.load() > 0) {
                }
                if (!fm.createFolder(target))
                    ++failures;
            });
        // Destroying a jthread joins it, so the failures and the folder are looked at only after
        // every worker has finished.
        workers.clear();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        ASSERT_TRUE(fs::is_directory(target));
    }
    writeFile(root / "file", "x");
    // An existing folder counts as success, but a regular file at the name, or in the middle of
    // the path, does not.
    EXPECT_FALSE(fm.createFolder(root / "file"));
    EXPECT_FALSE(fm.createFolder(root / "file" / "below"));
}

TEST_F(FileOperations, WriteCreatesOrReplacesTheWholeFile) {
    ASSERT_TRUE(fm.write(root / "f", bytes("a longer first text")));
    // The second text is shorter on purpose: overwriting without truncation would leave "shortger
    // first text".
    ASSERT_TRUE(fm.write(root / "f", bytes("short")));
    EXPECT_EQ(readFile(root / "f"), "short");
    ASSERT_TRUE(fm.write(root / "empty", bytes("")));
    EXPECT_EQ(fs::file_size(root / "empty"), 0u);
    // Unlike createFolder(), write() does not make missing parent folders.
    EXPECT_FALSE(fm.write(root / "no" / "parent", bytes("x")));
}

TEST_F(FileOperations, WritingGoesThroughNoLinkLeftAtTheName) {
    // A link at the name being written, or at the temporary name of a replacement (the
    // sequence record's "update-sequence.tmp", say), names a file that is not the updater's:
    // that file keeps its bytes, and the name gets a file of its own.
    const fs::path outside = root / "outside";
    for (const bool symbolic : {true, false})
        for (const bool replacing : {false, true}) {
            const std::string shown = std::string(symbolic ? "symbolic" : "hard") +
                                      (replacing ? " link, replace" : " link, write");
            writeFile(outside, "not yours");
            const fs::path target = root / "record";
            // The suffix is added to the native string because operator/ would make a new path
            // component: "record" becomes "record.tmp", the temporary name beside it.
            const fs::path planted = replacing ? fs::path(target.native() + ".tmp") : target;
            // Clears what the previous round left at both names. fs::remove takes away a link
            // itself, not its target, and accepts a missing name.
            fs::remove(target);
            fs::remove(planted);
            if (symbolic)
                fs::create_symlink(outside, planted);
            else
                fs::create_hard_link(outside, planted);
            const auto written =
                replacing ? fm.replace(target, bytes("7")) : fm.write(target, bytes("7"));
            ASSERT_TRUE(written) << shown << ": " << written.error().description;
            // A hard link is the same file under a second name, so refusing to follow symbolic
            // links is not enough: truncating it in place would change this content too.
            EXPECT_EQ(readFile(outside), "not yours") << shown;
            EXPECT_EQ(readFile(target), "7") << shown;
            // Renaming a planted symbolic link over the target would leave a link here.
            EXPECT_FALSE(fs::is_symlink(target)) << shown;
            fs::remove(outside);
        }
}

TEST_F(FileOperations, ReadingGivesEveryByteInOrder) {
    // Larger than one piece, and not a multiple of it.
    std::string big(3 * (1 << 20) + 12345, '\0');
    // The first term repeats every 256 bytes, so i / 7 is added to tell distant parts apart: 1 <<
    // 20 bytes further on it has grown by 149796 or 149797, which changes the byte by 36 or 37
    // modulo 256. Swapped or repeated pieces therefore show up.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + i / 7);
    writeFile(root / "big", big);
    const auto read = fm.read(root / "big");
    ASSERT_TRUE(read);
    // With both end iterators given, std::equal also compares the lengths, so a short read fails.
    EXPECT_TRUE(std::equal(read->begin(), read->end(), bytes(big).begin(), bytes(big).end()));

    writeFile(root / "empty", "");
    ASSERT_TRUE(fm.read(root / "empty"));
    EXPECT_TRUE(fm.read(root / "empty")->empty());
    fs::create_directory(root / "folder");
    EXPECT_FALSE(fm.read(root / "folder"));
    EXPECT_FALSE(fm.read(root / "missing"));
}

TEST_F(FileOperations, OnlyRegularFilesAreReadOrCopiedAndNothingWaits) {
    // A FIFO would block open() until a writer came; a device such as /dev/zero would give
    // bytes for ever. Each must fail at once, read, as text, or copied.
    writeFile(root / "file", "x");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    // On Linux this is the device number of /dev/zero. Creating a device node needs CAP_MKNOD, so
    // the test stops here without that right.
    ASSERT_EQ(::mknod((root / "zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
    fs::create_symlink("/dev/zero", root / "link to zero");
    fs::create_symlink(root / "fifo", root / "link to fifo");
    fs::create_directory(root / "folder");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root / "socket").string();
    // sun_path has a fixed size; the strict comparison leaves room for the terminating zero that
    // the zeroed address already holds.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    // Binding is what creates the socket file at that path.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const char* const special[] = {"fifo",         "zero",   "link to zero",
                                   "link to fifo", "folder", "socket"};
    // Runs on its own thread so that the test can notice a call that blocks. Faults are collected
    // as text and compared at the end, which names every item that was wrongly accepted.
    auto run = std::async(std::launch::async, [&] {
        std::vector<std::string> faults;
        for (const char* name : special) {
            std::size_t seen = 0;
            const auto sink = [&](platform::FileManager::Bytes piece) {
                seen += piece.size();
                // Ends a read from an endless device after 1 MiB; an exception that leaves the
                // task is kept by the future and thrown again by get().
                if (seen > (1 << 20))
                    throw std::runtime_error("read without end");
                return true;
            };
            if (fm.readPieces(root / name, sink))
                faults.push_back(std::string(name) + " was read");
            if (fm.readText(root / name))
                faults.push_back(std::string(name) + " was read as text");
            // A refused copy must also leave nothing at the destination.
            if (fm.copy(root / name, root / "copy") || fs::exists(root / "copy"))
                faults.push_back(std::string(name) + " was copied");
            // Otherwise the next copy could fail merely because its destination exists.
            fs::remove(root / "copy");
        }
        return faults;
    });
    // The destructor of a future from std::async waits for its task, so a blocked reader cannot
    // just be abandoned. Opening the FIFO for reading and writing supplies the writer it waits
    // for.
    if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "a read or copy waited";
        // Let every reader that blocks in open() go, so that the test can end.
        while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            ::close(::open((root / "fifo").c_str(), O_RDWR | O_NONBLOCK));
    }
    try {
        EXPECT_EQ(run.get(), std::vector<std::string>{});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ::close(sock);

    // The copy keeps the permission bits of a regular file.
    fs::permissions(root / "file", fs::perms::owner_read | fs::perms::owner_exec);
    // The source has no write permission, so the copy must receive its contents and still end up
    // without that bit.
    ASSERT_TRUE(fm.copy(root / "file", root / "copy"));
    EXPECT_EQ(fs::status(root / "copy").permissions(),
              fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(readFile(root / "copy"), "x");
}

TEST_F(FileOperations, TextIsStrictUtf8WithNothingTrimmed) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The byte-order mark's literal is split because a hex escape takes in every hex digit that
    // follows, the 1 of "1.2" included. The explicit length 3 keeps the zero byte, where a plain C
    // string would end.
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
    // The first entry, the access time, is left alone; the second sets the modification time to a
    // quarter second past a whole one, so that dropped nanoseconds are noticed.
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
