// What keeps the cost of an update down to the size of its change: digests remembered between
// checks, and staging that links unchanged files instead of copying them.
#include "nginx.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/digest_cache.hpp"
#include "updater/updater.hpp"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using updater::Updater;

// The real file system, counting the files read whole.
class CountingFiles : public platform::FileManager {
  public:
    // The count goes up before the real read, so a file that then fails to open or read is counted
    // too, and a file delivered in many pieces counts once.
    std::expected<void, platform::Error> readPieces(const fs::path& path,
                                                    const Sink& sink) const override {
        ++reads;
        return FileManager::readPieces(path, sink);
    }
    // Mutable because `readPieces` is const, and atomic so that the count holds even if files are
    // read on several threads.
    mutable std::atomic<int> reads{0};
};

// A failed stat marks the test as failed but does not stop it, and the caller still gets a struct,
// so the expectations that follow run on meaningless values.
struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

class BigGame : public ::testing::Test {
  protected:
    void SetUp() override { writeFile(exe, "the launcher"); }

    // Each call builds a new Updater, so whatever one check leaves for the next has to come
    // through the folders on disk, not through a member of the object. `files` is shared by all of
    // them, which is how the fixture sees their reads.
    Updater updater(const std::string& source = "") const {
        return Updater(bundled, dir, source, files, exe);
    }
    // The paths `changed` lists, and how many files it read to find them.
    std::pair<std::vector<std::string>, int> check(const release::Manifest& manifest) const {
        // Reset first, so that the count covers this check alone.
        files->reads = 0;
        auto changes = updater().changed(manifest).value();
        return {changes.paths(), files->reads.load()};
    }

    // Declared before the paths because they are initialised from it, in declaration order.
    TempFolder root;
    const fs::path dir = root / "data";
    const fs::path live = dir / "game";
    const fs::path bundled = root / "bundled";
    const fs::path exe = root / "launcher";
    std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
};

TEST_F(BigGame, ASecondCheckReadsOnlyWhatChangedSinceTheFirst) {
    plant(bundled, {{"index.html", "<p>1</p>"}, {"data/pack.bin", std::string(300000, 'p')}});
    plant(live, {{"js/app.js", "app 2"}, {"style.css", "body {}"}});
    const auto manifest = manifestOf("2", {{"index.html", "<p>1</p>"},
                                           {"data/pack.bin", std::string(300000, 'p')},
                                           {"js/app.js", "app 2"},
                                           {"style.css", "body {}"}});
    // Four files are listed, two shipped and two live, so the first check reads 4 and the second,
    // finding all of them remembered, reads 0. The 300,000-byte pack adds one read like the
    // others.
    EXPECT_EQ(check(manifest), std::make_pair(std::vector<std::string>{}, 4));
    EXPECT_EQ(check(manifest), std::make_pair(std::vector<std::string>{}, 0));

    struct Case {
        const char* row;
        std::function<void()> change;
        // The paths the check must list, not the files that were touched: a file read again whose
        // bytes still match is left out.
        std::vector<std::string> changed;
    };
    // Restores the access and modification times. The kernel sets the change time itself on this
    // very call, so that one cannot be put back and still gives the edit away.
    const auto putBackModificationTime = [](const fs::path& file, const struct stat& before) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"the same size and modification time, other bytes: the change time tells",
         [&] {
             const auto before = statOf(live / "js/app.js");
             // Opening for both input and output does not truncate: "app 3" overwrites "app 2" in
             // place, keeping the 5-byte size and the inode. The close has to come before the
             // times are restored, or a late flush would move the modification time again.
             std::fstream out(live / "js/app.js", std::ios::in | std::ios::out);
             out << "app 3";
             out.close();
             putBackModificationTime(live / "js/app.js", before);
             // Makes sure the file system kept the restored time to the nanosecond; otherwise this
             // row would not show that the change time matters.
             ASSERT_EQ(statOf(live / "js/app.js").st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         },
         {"/js/app.js"}},
        {"the same bytes under a new inode are read again, and match",
         [&] {
             writeFile(live / "style.css.new", "body {}");
             fs::rename(live / "style.css.new", live / "style.css");
         },
         {}},
        {"a shipped file touched",
         [&] { fs::last_write_time(bundled / "index.html", fs::file_time_type::clock::now()); },
         {}},
    };
    // The cases run in order over the same folders, so each has to start with every file matching
    // and recorded.
    for (const auto& c : cases) {
        c.change();
        const auto [changed, reads] = check(manifest);
        EXPECT_EQ(changed, c.changed) << c.row;
        // One file was touched, so one is read; the other three still come from the record.
        EXPECT_EQ(reads, 1) << c.row;
        // Whatever the first check found is remembered by the next.
        EXPECT_EQ(check(manifest), std::make_pair(c.changed, 0)) << c.row;
        // Puts "app 2" back and lets a check record it. Without that check the rewritten file
        // would be read during the next case and its count would be 2 instead of 1.
        plant(live, {{"js/app.js", "app 2"}});
        check(manifest);
    }
}

// The live b.js holds "b" where the manifest wants "other", so the right answer is "/b.js" after 2
// reads. A bad record that was believed would show up as fewer reads or as a different list.
TEST_F(BigGame, ARecordThatCannotBeTrustedMeansHashingEverything) {
    plant(live, {{"a.js", "a"}, {"b.js", "b"}});
    const auto manifest = manifestOf("2", {{"a.js", "a"}, {"b.js", "other"}});
    const std::vector<std::string> changed{"/b.js"};
    ASSERT_EQ(check(manifest), std::make_pair(changed, 2));
    // The check above has just written this record; the rows below are made by damaging it or by
    // keeping its header and forging a line.
    const std::string good = readFile(dir / "digests");
    const auto firstLine = good.substr(0, good.find('\n') + 1);
    // The cut removes just the last five bytes, yet both files must be hashed again: a damaged
    // record is dropped as a whole. The forged line with "other" gives b.js the digest the
    // manifest wants, so trusting it would hide the change.
    const std::pair<const char*, std::string> records[] = {
        {"cut short in a line", good.substr(0, good.size() - 5)},
        {"another header", "some other file\n" + good.substr(firstLine.size())},
        {"a digest that is not one",
         firstLine + std::string(64, 'g') + " 1 2 3 4 5 " + (live / "a.js").string() + "\n"},
        {"a record that claims a.js has b.js's digest, with a wrong identity",
         firstLine + digestOf("other") + " 1 2 3 4 5 " + (live / "b.js").string() + "\n"},
        {"empty", ""},
    };
    for (const auto& [row, text] : records) {
        // Written anew for each row, since a check leaves a good record behind.
        writeFile(dir / "digests", text);
        EXPECT_EQ(check(manifest), std::make_pair(changed, 2)) << row;
    }
    // With a folder at that path the record can be neither read nor replaced, and the check still
    // has to give its answer.
    fs::remove(dir / "digests");
    fs::create_directory(dir / "digests");
    EXPECT_EQ(check(manifest), std::make_pair(changed, 2)) << "a folder in its place";
}

TEST_F(BigGame, AnUpdateLinksUnchangedFilesAndRecordsWhatItInstalled) {
    Nginx nginx({.tls = false, .serverConfig = ""});
    const std::string pack(2 << 20, 'p');
    plant(live, {{"data/pack.bin", pack}, {"index.html", "<p>1</p>"}, {".version", "1"}});
    const auto packInode = statOf(live / "data/pack.bin").st_ino;
    // Only index.html is put on the server, so an update that tried to download the pack as well
    // would not find it there.
    writeFile(nginx.root() / "index.html", "<p>2</p>");
    const auto manifest = manifestOf("2", {{"data/pack.bin", pack}, {"index.html", "<p>2</p>"}});

    auto [changed, reads] = check(manifest);
    ASSERT_EQ(changed, std::vector<std::string>{"/index.html"});
    const auto applied = updater(nginx.origin()).apply(manifest, changed, [](std::int64_t) {});
    ASSERT_TRUE(applied) << applied.error().description;

    // The pack is the same inode as before the update: no byte of it was copied.
    const auto after = statOf(live / "data/pack.bin");
    EXPECT_EQ(after.st_ino, packInode);
    EXPECT_EQ(after.st_nlink, 1u) << "the old folder's link is gone";
    EXPECT_EQ(readFile(live / "index.html"), "<p>2</p>");
    // The next check trusts what the update verified, and reads nothing.
    EXPECT_EQ(check(manifest), std::make_pair(std::vector<std::string>{}, 0));
}

TEST(Share, GivesTheContentWithoutCopyingWhereTheFileSystemAllows) {
    TempFolder here;
    const platform::FileManager fm;
    writeFile(here / "pack.bin", "pack bytes");
    ::chmod((here / "pack.bin").c_str(), 0640);

    // On the same file system: the same inode.
    ASSERT_TRUE(fm.link(here / "pack.bin", here / "linked.bin"));
    EXPECT_EQ(statOf(here / "linked.bin").st_ino, statOf(here / "pack.bin").st_ino);

    // Across file systems (the shared-memory one is always another): a file of its own with
    // the same bytes and permissions.
    const fs::path other = fs::path("/dev/shm") / ("vantorix-share-" + std::to_string(::getpid()));
    fs::create_directories(other);
    const auto across = fm.link(here / "pack.bin", other / "pack.bin");
    // Expectations rather than assertions from here to the removal below: an early return would
    // leave the folder behind in shared memory, outside the temporary folder.
    EXPECT_TRUE(across) << across.error().description;
    EXPECT_EQ(readFile(other / "pack.bin"), "pack bytes");
    // The mask drops the file type bits from the mode, leaving the 0640 set on the source to
    // compare.
    EXPECT_EQ(statOf(other / "pack.bin").st_mode & 07777, 0640u);
    // Confirms that the two folders really are on different devices, without which the copying
    // path would not have been tested.
    EXPECT_NE(statOf(other / "pack.bin").st_dev, statOf(here / "pack.bin").st_dev);
    fs::remove_all(other);

    // Refused, leaving nothing new behind: a FIFO (without waiting for a writer), a folder, a
    // missing file, a destination that exists.
    ASSERT_EQ(::mkfifo((here / "fifo").c_str(), 0600), 0);
    fs::create_directory(here / "folder");
    writeFile(here / "taken.bin", "mine");
    const std::pair<const char*, fs::path> refused[] = {
        {"fifo", here / "fifo"}, {"folder", here / "folder"}, {"missing", here / "missing"}};
    // All rows share one destination, so anything left by one refusal would make the next row fail
    // for the wrong reason, a destination that exists.
    for (const auto& [row, from] : refused) {
        EXPECT_FALSE(fm.link(from, here / "out.bin")) << row;
        EXPECT_FALSE(fs::exists(here / "out.bin")) << row;
    }
    EXPECT_FALSE(fm.link(here / "pack.bin", here / "taken.bin"));
    EXPECT_EQ(readFile(here / "taken.bin"), "mine");
}

} // namespace
} // namespace vantorix::test
