/*
 * Applies updates to real folders from local servers, then compares the disk, the reported error
 * and the progress with what is expected. The fixture names the three folders an update moves
 * between: "game" is live, "game.new" is being built and "game.old" is the version set aside
 * during the swap. The table-driven tests wipe the data folder for each row, plant a starting
 * state, run the update and take snapshots. Nginx serves plain files, ScriptServer gives fixed or
 * delayed answers, and FailingFiles makes chosen file operations fail or calls a hook before them.
 */
#include "nginx.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::Updater;
using Kind = updater::Error::Kind;
using Result = std::expected<void, updater::Error>;

std::string outcome(const Result& result) {
    if (result)
        return "success";
    // Indexed by the numeric value of the kind, so the names must stay in the order in which
    // Error::Kind declares its values.
    static constexpr const char* kinds[] = {"fileSystem", "network", "badServerResponse",
                                            "cancelled"};
    return std::string(kinds[static_cast<int>(result.error().kind)]) + ": " +
           result.error().description;
}

// The progress expected of n downloads: one call after each, counting 1, 2, up to n. For 0 the
// list is empty.
std::vector<std::int64_t> oneTo(std::int64_t n) {
    std::vector<std::int64_t> counts;
    for (std::int64_t i = 1; i <= n; ++i)
        counts.push_back(i);
    return counts;
}

class Apply : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(exe, "the launcher");
        // Taken once the file exists, since the expected ".bundle" marker is the stamp of this
        // very file.
        stamp = stampOf(exe);
    }

    // Each call builds a new Updater over the same folders, which is how a test plays the next
    // start-up. File operations are real unless the test passes its own manager.
    Updater updater(const std::string& source,
                    std::shared_ptr<const platform::FileManager> fm =
                        std::make_shared<platform::FileManager>()) const {
        return Updater(root / "bundled", dir, source, std::move(fm), exe);
    }

    // The live folder of version "1" that most cases start from.
    Tree previous() const { return {{"a.js", "a"}, {".version", "1"}, {".bundle", stamp}}; }

    // The live folder that a successful update to `manifest` leaves, given its files.
    Tree updated(Tree files, const std::string& version = "2") const {
        // Adds the two markers to a copy of the tree, so a test lists only the game's own files:
        // {"a.js"} becomes a.js, .version and .bundle.
        files[".version"] = version;
        files[".bundle"] = stamp;
        return files;
    }

    // Must stay the first member: the paths below are initialised from it, in order of
    // declaration.
    TempFolder root;
    const fs::path dir = root / "data";
    const fs::path live = dir / "game";
    const fs::path staging = dir / "game.new";
    const fs::path backup = dir / "game.old";
    const fs::path exe = root / "launcher";
    std::string stamp;
};

// The paths of the GET requests in nginx's log from line `from` on, once at least `count`
// are there (nginx logs a request just after sending its answer).
std::vector<std::string> requestedPaths(const fs::path& log, std::size_t from, std::size_t count) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The whole log is read again on each pass, and at least once. With `from` and `count` both 0
    // the first pass is enough, which gives the number of lines so far. When time runs out, the
    // paths found are returned and the caller's comparison shows what is missing.
    do {
        lines.clear();
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        if (lines.size() >= from + count)
            break;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    std::vector<std::string> paths;
    for (std::size_t i = from; i < lines.size(); ++i) {
        // Cuts the path out of the quoted request: from "GET /a.js HTTP/1.1" it takes what follows
        // "GET " up to the next space, "/a.js". Each line is taken to hold a GET.
        const auto start = lines[i].find("\"GET ") + 5;
        paths.push_back(lines[i].substr(start, lines[i].find(' ', start) - start));
    }
    // The order of the requests is not part of the test, so the paths are sorted; the change lists
    // they are compared with are written in sorted order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(Apply, BuildsTheNextLiveFolderFromLinksDownloadsAndMarkers) {
    // One server is kept for all rows. The redirect lets a row ask for a path whose file lies
    // elsewhere.
    Nginx nginx({.tls = false,
                 .serverConfig = "location = /moved.js { return 301 /elsewhere/moved.js; }\n"});
    struct Case {
        const char* row;
        std::optional<Tree> live;     // nothing: not even the data folder exists
        std::optional<Tree> leftover; // a "game.new" left by an earlier run
        Tree files;                   // the new version's files
        // Server paths with a leading slash, unlike the keys of a Tree. These files are
        // downloaded, while the others can only come from the live folder.
        std::vector<std::string> changed;
        Tree expected; // "game" afterwards, markers aside
    };
    const Tree v1 = {{"index.html", "<p>1</p>"}, {"js/app.js", "app 1"}};
    // In the first row assets/logo.png is in the manifest, but neither on the change list nor in a
    // live folder, so it is not expected afterwards: a gap is left as it is and is no error.
    const Case cases[] = {
        {"first update, no data folder",
         std::nullopt,
         std::nullopt,
         {{"index.html", "<p>2</p>"}, {"js/app.js", "app 2"}, {"assets/logo.png", "logo"}},
         {"/index.html", "/js/app.js"},
         {{"index.html", "<p>2</p>"}, {"js/app.js", "app 2"}}},
        {"empty change list: copies and markers only", updated(v1, "1"), std::nullopt, v1, {}, v1},
        {"a leftover game.new does not leak",
         Tree{{"a.js", "a"}},
         Tree{{"a.js", "stale"}, {"junk.js", "junk"}, {".version", "9"}},
         {{"a.js", "a"}, {"b.js", "b"}},
         {"/b.js"},
         {{"a.js", "a"}, {"b.js", "b"}}},
        {"files no longer listed are dropped",
         Tree{{"a.js", "a"}, {"old.js", "old"}, {"old/deep.js", "deep"}, {".version", "1"}},
         std::nullopt,
         {{"a.js", "a"}},
         {},
         {{"a.js", "a"}}},
        {"an unchanged file missing from game stays missing",
         Tree{{"a.js", "a"}},
         std::nullopt,
         {{"a.js", "a"}, {"b.js", "b"}},
         {},
         {{"a.js", "a"}}},
        {"changed files replace, new folders are made",
         Tree{{"js/app.js", "app 1"}, {"js/lib.js", "lib"}},
         std::nullopt,
         {{"js/app.js", "app 2"}, {"js/lib.js", "lib"}, {"data/levels/one.pck", "levels"}},
         {"/data/levels/one.pck", "/js/app.js"},
         {{"js/app.js", "app 2"}, {"js/lib.js", "lib"}, {"data/levels/one.pck", "levels"}}},
        {"an empty file", std::nullopt, std::nullopt, {{"empty", ""}}, {"/empty"}, {{"empty", ""}}},
        {"a redirect is followed",
         std::nullopt,
         std::nullopt,
         {{"moved.js", "moved"}},
         {"/moved.js"},
         {{"moved.js", "moved"}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        // Files served for the row before must not answer this row's requests.
        fs::remove_all(nginx.root());
        if (c.live)
            plant(live, *c.live);
        if (c.leftover)
            plant(staging, *c.leftover);
        // Only changed files are put on the server, so asking for any other would fail the update
        // as well as show up in the log.
        for (const auto& path : c.changed) {
            const std::string relative = path.substr(1);
            writeFile(nginx.root() / (relative == "moved.js" ? "elsewhere/moved.js" : relative),
                      c.files.at(relative));
        }
        // The log grows over all rows, so this row's requests are those after the lines already
        // there.
        const std::size_t logged = requestedPaths(nginx.accessLog(), 0, 0).size();

        std::vector<std::int64_t> progress;
        const auto result = updater(nginx.origin())
                                .apply(manifestOf("2.0", c.files), c.changed,
                                       [&](std::int64_t count) { progress.push_back(count); });
        ASSERT_TRUE(result) << c.row << ": " << outcome(result);

        EXPECT_EQ(snapshot(live), updated(c.expected, "2.0"))
            << c.row << ": " << describe(snapshot(live));
        EXPECT_FALSE(fs::exists(staging)) << c.row;
        EXPECT_FALSE(fs::exists(backup)) << c.row;
        EXPECT_EQ(progress, oneTo(static_cast<std::int64_t>(c.changed.size()))) << c.row;
        auto requested = requestedPaths(nginx.accessLog(), logged, c.changed.size());
        // A followed redirect logs a second request. The wait above asks for one line per changed
        // file, so this one may or may not be there yet; it is dropped either way.
        std::erase(requested, "/elsewhere/moved.js");
        EXPECT_EQ(requested, c.changed) << c.row;
    }
}

TEST_F(Apply, ARejectedDownloadFailsWithBadServerResponseAndLeavesTheLiveFolderAlone) {
    struct Case {
        const char* row;
        std::string answer;
        std::string path = "/a.js";
        // Writes the manifest's digest of a.js in capitals, while the server sends the right
        // content.
        bool upperCaseDigest = false;
    };
    // Apart from the first row, the answers that have a body carry the right content, "a 2". The
    // 206 and the 404 must therefore be refused for their status, the capitals because digests are
    // compared as exact text, and the unlisted path because the manifest has no digest for it.
    const Case cases[] = {
        {"wrong digest", ScriptServer::response("200 OK", "a 3")},
        {"206",
         ScriptServer::response("206 Partial Content", "a 2", "Content-Range: bytes 0-2/3\r\n")},
        {"304", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
        {"404", ScriptServer::response("404 Not Found", "a 2")},
        {"not HTTP", "a 2"},
        {"upper-case manifest digest", ScriptServer::response("200 OK", "a 2"), "/a.js", true},
        {"a path the manifest does not list", ScriptServer::response("200 OK", "a 2"), "/ghost.js"},
    };
    for (const auto& c : cases) {
        ScriptServer server(ScriptServer::answering({{c.path, {c.answer}}}));
        fs::remove_all(dir);
        plant(live, previous());
        auto manifest = manifestOf("2", {{"a.js", "a 2"}, {"b.js", "b"}});
        if (c.upperCaseDigest)
            std::ranges::transform(manifest.files["/a.js"], manifest.files["/a.js"].begin(),
                                   [](char ch) { return std::toupper(ch); });

        std::vector<std::int64_t> progress;
        const auto result =
            updater(server.origin()).apply(manifest, {c.path}, [&](std::int64_t count) {
                progress.push_back(count);
            });
        ASSERT_FALSE(result) << c.row;
        EXPECT_EQ(result.error().kind, Kind::badServerResponse) << c.row << ": " << outcome(result);
        // The message has to name the path that failed, whatever the reason.
        EXPECT_NE(result.error().description.find(c.path), std::string::npos)
            << c.row << ": " << outcome(result);
        // Downloads are checked before the swap, so a refusal leaves "game" as it was and clears
        // "game.new".
        EXPECT_EQ(snapshot(live), previous()) << c.row;
        EXPECT_FALSE(fs::exists(staging)) << c.row;
        EXPECT_FALSE(fs::exists(backup)) << c.row;
        // A refused file is not counted as done.
        EXPECT_TRUE(progress.empty()) << c.row;
    }
}

// The base URL and the path are joined as they are: an origin ending in "/" and "/js/app.js" give
// "//js/app.js". The server is scripted for that doubled form alone.
TEST_F(Apply, ABaseUrlEndingInASlashGivesADoubleSlash) {
    ScriptServer server(
        ScriptServer::answering({{"//js/app.js", {ScriptServer::response("200 OK", "app 2")}}}));
    const auto result = updater(server.origin() + "/")
                            .apply(manifestOf("2", {{"js/app.js", "app 2"}}), {"/js/app.js"}, {});
    ASSERT_TRUE(result) << outcome(result);
    EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET //js/app.js HTTP/1.1"});
    EXPECT_EQ(snapshot(live), updated({{"js/app.js", "app 2"}}));
}

// The swap starts by moving "game" to "game.old", so a folder already there blocks it. The update
// must report that path and neither empty the folder nor mix the live files into it; clearing such
// a leftover is the work of prepare().
TEST_F(Apply, APresentGameOldMakesTheFirstRenameFail) {
    ScriptServer server(
        ScriptServer::answering({{"/js/app.js", {ScriptServer::response("200 OK", "app 2")}}}));
    plant(live, previous());
    plant(backup, {{"left.js", "left over"}});
    const auto result =
        updater(server.origin())
            .apply(manifestOf("2", {{"a.js", "a"}, {"js/app.js", "app 2"}}), {"/js/app.js"}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::fileSystem) << outcome(result);
    EXPECT_NE(result.error().description.find(backup.string()), std::string::npos)
        << outcome(result);
    EXPECT_EQ(snapshot(live), previous());
    EXPECT_EQ(snapshot(backup), (Tree{{"left.js", "left over"}}));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(Apply, AFailingFileOperationLeavesTheLiveFolderWholeAfterPreparation) {
    // Every step that touches the disk, failed in turn. "game" must be the previous version
    // (or, once the swap is through, the new one) at the latest after the next start-up.
    ScriptServer server(
        ScriptServer::answering({{"/js/app.js", {ScriptServer::response("200 OK", "app 2")}}}));
    using Op = FailingFiles::Op;
    enum class Outcome {
        untouched,       // fails; "game" as before, no "game.new"
        backupOnly,      // fails; even the restore failed: no "game", "game.old" holds it
        updatedWithLeft, // succeeds; "game.old" is left for the next start-up
    };
    struct Case {
        const char* row;
        // The operations to fail, by kind and path. A move is named by its source: `live` is the
        // step to "game.old", `staging` the step to "game" and `backup` the restore. A link is
        // named by its destination.
        std::set<FailingFiles::Call> failing;
        Outcome outcome;
        fs::path reported; // the path the error names
    };
    // When the restore fails too, the error still names "game.new", the move that failed first. In
    // the last row the new version is already live, so a "game.old" that cannot be removed does
    // not turn success into failure.
    const Case cases[] = {
        {"creating game.new", {{Op::createFolder, staging}}, Outcome::untouched, staging},
        {"linking an unchanged file",
         {{Op::link, staging / "a.js"}},
         Outcome::untouched,
         staging / "a.js"},
        {"creating a download's folder",
         {{Op::createFolder, staging / "js"}},
         Outcome::untouched,
         staging / "js"},
        {"writing .version",
         {{Op::write, staging / ".version"}},
         Outcome::untouched,
         staging / ".version"},
        {"writing .bundle",
         {{Op::write, staging / ".bundle"}},
         Outcome::untouched,
         staging / ".bundle"},
        {"renaming game to game.old", {{Op::move, live}}, Outcome::untouched, live},
        {"renaming game.new to game; the restore works",
         {{Op::move, staging}},
         Outcome::untouched,
         staging},
        {"renaming game.new to game, and the restore",
         {{Op::move, staging}, {Op::move, backup}},
         Outcome::backupOnly,
         staging},
        {"removing game.old after the swap", {{Op::remove, backup}}, Outcome::updatedWithLeft, {}},
    };
    // One unchanged file and one download in a folder of its own, so that a single update links,
    // creates folders, writes, moves and removes.
    const auto manifest = manifestOf("2", {{"a.js", "a"}, {"js/app.js", "app 2"}});
    const Tree next = updated({{"a.js", "a"}, {"js/app.js", "app 2"}});
    for (const auto& c : cases) {
        fs::remove_all(dir);
        plant(live, previous());
        auto files = std::make_shared<FailingFiles>();
        files->failing = c.failing;
        // The local variable hides the fixture's method of the same name, even in its own
        // initialiser, hence `this->`.
        const Updater updater = this->updater(server.origin(), files);

        const auto result = updater.apply(manifest, {"/js/app.js"}, {});
        switch (c.outcome) {
        case Outcome::untouched:
        case Outcome::backupOnly:
            ASSERT_FALSE(result) << c.row;
            EXPECT_EQ(result.error().kind, Kind::fileSystem) << c.row << ": " << outcome(result);
            EXPECT_TRUE(result.error().description.starts_with(c.reported.string() + ": "))
                << c.row << ": " << outcome(result);
            // Holds for a failed swap too: "game.new" is cleared even when "game" could not be put
            // back.
            EXPECT_FALSE(fs::exists(staging)) << c.row;
            if (c.outcome == Outcome::untouched) {
                EXPECT_EQ(snapshot(live), previous()) << c.row;
                EXPECT_FALSE(fs::exists(backup)) << c.row;
            } else {
                EXPECT_FALSE(fs::exists(live)) << c.row;
                EXPECT_EQ(snapshot(backup), previous()) << c.row;
            }
            break;
        case Outcome::updatedWithLeft:
            ASSERT_TRUE(result) << c.row << ": " << outcome(result);
            EXPECT_EQ(snapshot(live), next) << c.row;
            EXPECT_EQ(snapshot(backup), previous()) << c.row;
            break;
        }

        // The next start-up repairs whatever is left, with the real file system.
        this->updater(server.origin()).prepare();
        // Covers three repairs: an intact "game" stays, a "game.old" without a "game" is moved
        // back, and a "game.old" beside a "game" is deleted.
        EXPECT_EQ(snapshot(live), c.outcome == Outcome::updatedWithLeft ? next : previous())
            << c.row;
        EXPECT_FALSE(fs::exists(staging)) << c.row;
        EXPECT_FALSE(fs::exists(backup)) << c.row;
    }
}

// A stop counts up to a last check just before the swap. From there the update runs to its end,
// since giving up between the two moves would leave no "game".
TEST_F(Apply, AStopEndsTheUpdateUntilTheSwapBegins) {
    enum class When { duringDownloads, afterDownloads, afterCheckpoint };
    struct Case {
        const char* row;
        When when;
        bool updates;
    };
    const Case cases[] = {
        {"during the downloads", When::duringDownloads, false},
        {"after the downloads, before the checkpoint", When::afterDownloads, false},
        {"after the checkpoint", When::afterCheckpoint, true},
    };
    const auto manifest = manifestOf("2", {{"a.js", "a"}, {"b.js", "b 2"}, {"c.js", "c 2"}});
    const Tree next = updated({{"a.js", "a"}, {"b.js", "b 2"}, {"c.js", "c 2"}});
    for (const auto& c : cases) {
        // During the downloads, /c.js is held for longer than any test runs.
        const auto hold = c.when == When::duringDownloads ? 60s : 0s;
        ScriptServer server(
            ScriptServer::answering({{"/b.js", {ScriptServer::response("200 OK", "b 2")}},
                                     {"/c.js", {ScriptServer::response("200 OK", "c 2"), hold}}}));
        fs::remove_all(dir);
        plant(live, previous());
        std::stop_source stop;
        auto files = std::make_shared<FailingFiles>();
        // Moving "game" away is the first step of the swap, so a stop requested just before it
        // comes after the last check.
        if (c.when == When::afterCheckpoint)
            files->before = [&](FailingFiles::Op op, const fs::path& path) {
                if (op == FailingFiles::Op::move && path == live)
                    stop.request_stop();
            };
        // Atomic because the progress callback sets it while this thread polls it.
        std::atomic<std::int64_t> done = 0;
        const auto progress = [&](std::int64_t count) {
            done = count;
            // The second count means that both files have arrived. The stop is requested inside
            // the callback, before apply can go on to the swap.
            if (c.when == When::afterDownloads && count == 2)
                stop.request_stop();
        };

        Result result;
        // The update runs on a thread of its own so that this one can stop it midway. The thread
        // is declared after everything it refers to, so it is joined before any of that is
        // destroyed, even when an assertion returns early.
        std::jthread worker([&] {
            result = updater(server.origin(), files)
                         .apply(manifest, {"/b.js", "/c.js"}, progress, stop.get_token());
        });
        std::chrono::steady_clock::time_point stopped;
        if (c.when == When::duringDownloads) {
            // Both requests must have arrived and /b.js must be finished before the stop, so that
            // it meets exactly one transfer in progress, the held /c.js.
            ASSERT_TRUE(server.waitForRequests(2, 5s));
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (done < 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(done, 1);
            // Read before the stop is requested, so the time measured below covers the whole way
            // from the request to the end of the thread.
            stopped = std::chrono::steady_clock::now();
            stop.request_stop();
        }
        // `result` is written by the worker without a lock, so it may be read only after this
        // join.
        worker.join();

        if (c.updates) {
            ASSERT_TRUE(result) << c.row << ": " << outcome(result);
            EXPECT_EQ(snapshot(live), next) << c.row;
        } else {
            ASSERT_FALSE(result) << c.row;
            EXPECT_EQ(result.error().kind, Kind::cancelled) << c.row << ": " << outcome(result);
            EXPECT_EQ(snapshot(live), previous()) << c.row;
        }
        // Holds in every row: a cancelled update clears what it built, and a finished one leaves
        // nothing of the swap behind.
        EXPECT_FALSE(fs::exists(staging)) << c.row;
        EXPECT_FALSE(fs::exists(backup)) << c.row;
        if (c.when == When::duringDownloads) {
            // The held transfer was aborted, not waited out: a wake-up reached it.
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
        }
    }
}

} // namespace
} // namespace vantorix::test
