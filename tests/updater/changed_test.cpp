/*
 * Checks which paths of a manifest are reported as changed when their digests are compared with
 * two layers of files, the live game folder over the shipped copy. The table test goes through
 * `run`, which rebuilds both folders, has `place` put one entry in each, and asks a new Updater
 * for the changed paths. The remaining tests lay out their own files to cover ordering, many files
 * judged side by side, and stopping a comparison that is under way. A finished comparison gives a
 * list, possibly empty, while a stopped one gives no value at all.
 */
#include "helpers.hpp"
#include "temp_folder.hpp"
#include "updater/updater.hpp"

#include <cctype>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using updater::Updater;
using Manifest = Updater::Manifest;
using Paths = std::vector<std::string>;

// The tests below build their manifests with `digestOf`, so it is first held against known SHA-256
// values, including one for input far longer than a single block.
TEST(ChangedSha, KnownDigests) {
    EXPECT_EQ(digestOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digestOf(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// What one name holds in a game folder.
struct Entry {
    // `none` is the default, so `{}` in a table row means that nothing exists at that path.
    enum Kind { none, file, folder, unreadable, link, dangling, fifo, device } kind = none;
    // For a folder this goes into a file inside it, and for a link into the target; a dangling
    // link, a FIFO and a device make no use of it.
    std::string contents;
};

class Changed : public ::testing::Test {
  protected:
    // Fresh folders, then the one path "/js/app.js" placed as the entries say.
    std::vector<std::string> run(const Entry& live, const Entry& shipped,
                                 const std::string& digest) {
        // Removing the whole data folder also removes any digests remembered from the previous
        // row, so each row is judged from its files alone.
        fs::remove_all(root.path() / "data");
        fs::remove_all(root.path() / "bundled");
        // Both calls to `place` have to come before the Updater is built, because FaultyFiles is
        // handed the set they fill.
        std::set<fs::path> unreadable;
        place(dir / "game" / "js" / "app.js", live, unreadable);
        place(bundled / "js" / "app.js", shipped, unreadable);
        const Updater updater(bundled, dir, "", std::make_shared<FaultyFiles>(unreadable), exe);
        // No stop token is passed, so the comparison runs to its end and `value()` has a result to
        // return.
        return updater.changed(Manifest{"2", {{"/js/app.js", digest}}}).value().paths();
    }

    void place(const fs::path& file, const Entry& entry, std::set<fs::path>& unreadable) {
        switch (entry.kind) {
        case Entry::none:
            break;
        case Entry::file:
            writeFile(file, entry.contents);
            break;
        case Entry::folder:
            fs::create_directories(file);
            writeFile(file / "inside", entry.contents);
            break;
        case Entry::unreadable:
            // On disk this is an ordinary file; what sets it apart is its path in the set given to
            // FaultyFiles. Permission bits would not do, as root reads past them.
            writeFile(file, entry.contents);
            unreadable.insert(file);
            break;
        case Entry::link:
            // The target lies outside both folders, so a match can only come from following the
            // link.
            writeFile(root / "elsewhere", entry.contents);
            fs::create_directories(file.parent_path());
            fs::create_symlink(root / "elsewhere", file);
            break;
        case Entry::dangling:
            fs::create_directories(file.parent_path());
            fs::create_symlink(root / "nowhere", file);
            break;
        case Entry::fifo:
            // Opening it to read would wait for a writer that never comes.
            fs::create_directories(file.parent_path());
            ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
            break;
        case Entry::device:
            // /dev/zero: reading it would never end.
            fs::create_directories(file.parent_path());
            // Creating a device node needs privileges on Linux. Without them the assertion ends
            // `place` but not `run`, and the row goes on with nothing at that path.
            ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
            break;
        }
    }

    TempFolder root;
    const fs::path dir = root / "data";
    const fs::path bundled = root / "bundled";
    const fs::path exe = root / "launcher";
};

TEST_F(Changed, TheLiveFolderWinsWheneverAnythingIsThere) {
    const std::string right = "right contents", wrong = "other contents";
    const std::string digest = digestOf(right);
    // The same digest with its letters in upper case. Digests are compared as text, so this one
    // matches no file, even one with the right contents.
    const std::string upper = [&] {
        std::string d = digest;
        for (char& c : d)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return d;
    }();
    struct Case {
        const char* row;
        Entry live;
        Entry shipped;
        std::string digest;
        bool changed;
    };
    // Whatever stands in the live folder decides alone: a folder, FIFO, device or unreadable file
    // there makes the path changed even though the shipped copy matches. A dangling link is the
    // exception: it counts as nothing there, and the shipped file is judged instead.
    const Case cases[] = {
        {"only shipped, right", {}, {Entry::file, right}, digest, false},
        {"only shipped, wrong", {}, {Entry::file, wrong}, digest, true},
        {"nowhere", {}, {}, digest, true},
        {"only live, right", {Entry::file, right}, {}, digest, false},
        {"live right over shipped wrong",
         {Entry::file, right},
         {Entry::file, wrong},
         digest,
         false},
        {"live wrong over shipped right", {Entry::file, wrong}, {Entry::file, right}, digest, true},
        {"live folder over shipped right",
         {Entry::folder, right},
         {Entry::file, right},
         digest,
         true},
        {"live unreadable over shipped right",
         {Entry::unreadable, right},
         {Entry::file, right},
         digest,
         true},
        {"shipped folder", {}, {Entry::folder, right}, digest, true},
        {"shipped unreadable", {}, {Entry::unreadable, right}, digest, true},
        {"live link to the right file", {Entry::link, right}, {Entry::file, wrong}, digest, false},
        {"dangling live link, shipped right",
         {Entry::dangling, ""},
         {Entry::file, right},
         digest,
         false},
        {"empty file, empty digest", {Entry::file, ""}, {}, digestOf(""), false},
        {"empty file, other digest", {Entry::file, ""}, {Entry::file, right}, digest, true},
        {"upper-case digest, right contents", {Entry::file, right}, {}, upper, true},
        {"upper-case digest, shipped right", {}, {Entry::file, right}, upper, true},
        {"live FIFO over shipped right", {Entry::fifo, ""}, {Entry::file, right}, digest, true},
        {"live device over shipped right", {Entry::device, ""}, {Entry::file, right}, digest, true},
        {"shipped FIFO", {}, {Entry::fifo, ""}, digest, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.live, c.shipped, c.digest), c.changed ? Paths{"/js/app.js"} : Paths{})
            << c.row;
}

TEST_F(Changed, ListsChangedPathsInAscendingByteOrder) {
    // Present and right: "/a/b"; everything else is missing and so changed.
    writeFile(bundled / "a" / "b", "b");
    // The shipped marker already names version 2, like the manifest, yet the missing files are
    // still listed: the files decide, not the version.
    writeFile(bundled / ".version", "2");
    const Updater updater(bundled, dir, "", std::make_shared<platform::FileManager>(), exe);
    const std::string x = digestOf("x");
    const Manifest manifest{"2",
                            {{"/b", x},
                             {"/a/z", x},
                             {"/A", x},
                             {"/a-b", x},
                             {"/a/b", digestOf("b")},
                             {"/_", x},
                             {"/0", x}}};
    // In byte values '0' is 0x30, 'A' 0x41, '_' 0x5F and 'a' 0x61. '-' (0x2D) comes before '/'
    // (0x2F), which puts "/a-b" ahead of "/a/z"; sorting folder by folder could give another
    // order.
    EXPECT_EQ(updater.changed(manifest)->paths(), (Paths{"/0", "/A", "/_", "/a-b", "/a/z", "/b"}));
    // An empty manifest still gives a result, one without paths, unlike the missing value that a
    // stop gives.
    EXPECT_EQ(updater.changed(Manifest{"2", {}})->paths(), Paths{});
}

TEST_F(Changed, FilesSpreadOverBothFoldersAreEachJudgedOnTheirOwn) {
    // A served game is the live folder over the shipped copy, file by file.
    writeFile(bundled / "index.html", "<html>");
    writeFile(bundled / "js" / "app.js", "v1");
    writeFile(bundled / "img" / "a.png", "png");
    writeFile(dir / "game" / "js" / "app.js", "v2");
    // Files the manifest does not name are not reported.
    writeFile(dir / "game" / "extra", "not listed");
    // A live folder that is a link to one elsewhere holds what is there; a live file in the
    // place of a folder holds nothing under it.
    writeFile(root / "elsewhere" / "a.woff", "font v2");
    writeFile(bundled / "fonts" / "a.woff", "font v1");
    fs::create_directory_symlink(root / "elsewhere", dir / "game" / "fonts");
    writeFile(bundled / "css" / "site.css", "css");
    writeFile(dir / "game" / "css", "a file, not a folder");
    const Updater updater(bundled, dir, "", std::make_shared<platform::FileManager>(), exe);
    const Manifest manifest{"3",
                            {{"/index.html", digestOf("<html>")},
                             {"/js/app.js", digestOf("v3")},
                             {"/img/a.png", digestOf("png")},
                             {"/img/new.png", digestOf("new")},
                             {"/fonts/a.woff", digestOf("font v2")},
                             {"/css/site.css", digestOf("css")}}};
    // The live app.js holds "v2" where "v3" is wanted, and new.png is in neither folder. The font
    // matches through the linked folder, and site.css matches in the shipped copy because the live
    // "css" is a file.
    EXPECT_EQ(updater.changed(manifest)->paths(), (Paths{"/img/new.png", "/js/app.js"}));
    // The same answers from the digest record, and again once the live folder is gone.
    EXPECT_EQ(updater.changed(manifest)->paths(), (Paths{"/img/new.png", "/js/app.js"}));
    // Removes the link to the fonts but not the folder it points to. The font now falls back to
    // the shipped "font v1" and becomes changed, so a digest remembered for the live file must not
    // answer for the shipped one.
    fs::remove_all(dir / "game");
    EXPECT_EQ(updater.changed(manifest)->paths(),
              (Paths{"/fonts/a.woff", "/img/new.png", "/js/app.js"}));
}

TEST_F(Changed, AStopEndsItSoonAmongManyFilesOrInsideAHugeOne) {
    const Updater updater(bundled, dir, "", std::make_shared<platform::FileManager>(), exe);
    // Enough files that the comparison takes a while even when none of them exists.
    Manifest many{"2", {}};
    for (int i = 0; i < 300'000; ++i)
        many.files["/f" + std::to_string(i)] = digestOf("x");
    // One file of 8 GiB (sparse: it takes no room), which takes seconds to hash.
    writeFile(dir / "game" / "huge.pck", "");
    // The shift is done in `std::uintmax_t` because 8 << 30 does not fit in a 32-bit int.
    fs::resize_file(dir / "game" / "huge.pck", std::uintmax_t{8} << 30);
    const Manifest huge{"2", {{"/huge.pck", digestOf("x")}}};

    const Manifest* const manifests[] = {&many, &huge};
    for (const Manifest* manifest : manifests) {
        // A stop requested before the start has to give no value as well, not a partial list.
        std::stop_source before;
        before.request_stop();
        EXPECT_EQ(updater.changed(*manifest, before.get_token()), std::nullopt);

        // Starts out holding a list, so that finding it empty of a value below proves the worker
        // put that there.
        std::optional<Paths> result = Paths{};
        const auto started = std::chrono::steady_clock::now();
        // The jthread passes its own stop token to the lambda, the one that `request_stop` below
        // sets. `result` is read only after the join, so the two threads do not race on it.
        std::jthread worker([&](std::stop_token stop) {
            if (auto changes = updater.changed(*manifest, stop))
                result = changes->paths();
            else
                result = std::nullopt;
        });
        // Gives the worker time to get into the comparison, so that the stop lands in the middle
        // of the work and not before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        worker.request_stop();
        worker.join();
        EXPECT_EQ(result, std::nullopt) << "ran to its end before the stop";
        // Timed from before the thread started, so the 2 s include the 50 ms of waiting as well as
        // the time the worker took to notice the stop.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

} // namespace
} // namespace vantorix::test
