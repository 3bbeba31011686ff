// An update that does not go live keeps what it verified: a failure, a skip and a kill leave
// the next try only the rest to fetch, and a large file cut short only its missing bytes. (The
// kill is in crash_test.cpp, which runs updates in a process of their own.)
#include "nginx.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/fetch/download_store.hpp"
#include "release/digest.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::Updater;
using Kind = updater::Error::Kind;
using Result = std::expected<void, updater::Error>;

// Typed std::size_t so that sizes and offsets built from it keep that type: 2 * MiB is 2097152,
// used below as a length, an index and a byte position.
constexpr std::size_t MiB = std::size_t{1} << 20;

// error() may only be read when the result holds no value, so the success case is answered first.
std::string outcome(const Result& result) {
    return result ? "success" : result.error().description;
}

// The requests logged under `prefix` ("/fast"), with the prefix taken off their paths.
std::vector<Logged> under(const std::vector<Logged>& requests, const std::string& prefix) {
    std::vector<Logged> found;
    // Taken by copy, since the path is cut. The slash in the test keeps "/fast" from matching a
    // path such as "/faster/x", and it survives the cut: "/fast/data/pack.pck" becomes
    // "/data/pack.pck".
    for (auto request : requests)
        if (request.path.starts_with(prefix + "/")) {
            request.path.erase(0, prefix.size());
            found.push_back(std::move(request));
        }
    return found;
}

// Serves `files`; /gone.js, while `gone`, fails after the others have arrived.
ScriptServer::Script serving(const Tree& files, bool gone) {
    std::map<std::string, ScriptServer::Answer> answers;
    for (const auto& [path, bytes] : files)
        answers["/" + path] = {ScriptServer::response("200 OK", bytes)};
    // This replaces the 200 answer set by the loop if `files` holds gone.js too. The 300 ms leave
    // the quick answers time to be verified before the failure ends the update.
    if (gone)
        answers["/gone.js"] = {ScriptServer::response("404 Not Found", ""), 300ms};
    return ScriptServer::answering(answers);
}

// Runs whole updates against one data folder. Each try uses a new Updater, so only what is on disk
// passes from one to the next. SetUp creates no bundled folder; a test that wants one plants it.
class KeptDownloads : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(exe, "the launcher");
        stamp = stampOf(exe);
        // Each prefix serves the same files, so that the requests of each try are told apart.
        for (const char* prefix : {"slow", "fast", "whole"})
            fs::create_directory_symlink(".", nginx.root() / prefix);
    }

    // An empty `source` serves for the calls that need no server, prepare() and changed().
    Updater updater(const std::string& source) const {
        return Updater(root / "bundled", dir, source, std::make_shared<platform::FileManager>(),
                       exe);
    }

    // What the live folder must hold once release "2" is installed: its files plus the two marker
    // files. The tree is taken by value, so the caller's own stays free of the markers.
    Tree updated(Tree files) const {
        files[".version"] = "2";
        files[".bundle"] = stamp;
        return files;
    }

    // The names in the store.
    std::set<std::string> stored() const {
        std::set<std::string> names;
        // Throws if the store does not exist, so call it only after a try that leaves one. It goes
        // through a link at `store` and lists that folder's names instead, which the moved store
        // test relies on.
        for (const auto& entry : fs::directory_iterator(store))
            names.insert(entry.path().filename());
        return names;
    }

    // Under /slow/ answers come at 2 MB/s; /whole/ answers every range request with the whole
    // file, as a server without ranges does.
    Nginx nginx{{.tls = false,
                 .serverConfig = "location /slow/ { limit_rate 2m; }\n"
                                 "location /whole/ { max_ranges 0; }\n"}};
    // The paths below are built from `root` as the fixture is constructed, so it must stay
    // declared above them.
    TempFolder root;
    const fs::path dir = root / "data";
    const fs::path live = dir / "game";
    const fs::path store = dir / "downloads";
    const fs::path exe = root / "launcher";
    std::string stamp;
};

TEST_F(KeptDownloads, ASkipDuringALargeFileLeavesTheNextTryOnlyItsMissingBytes) {
    // At the 2 MB/s of /slow/ the 6 MiB take about three seconds, which leaves ample time to stop
    // in the middle.
    const std::string pack = noise(6 * MiB, 1);
    const Tree files{{"data/pack.pck", pack}, {"index.html", "<p>2</p>"}, {"js/app.js", "app 2"}};
    plant(nginx.root(), files);
    const auto manifest = manifestOf("2", files);
    const std::vector<std::string> changed{"/data/pack.pck", "/index.html", "/js/app.js"};

    // The player skips once a third of the pack has come.
    const auto digest = digestOf(pack);
    const auto part = store / (digest + ".part");
    std::stop_source skip;
    const auto skipped = updater(nginx.origin() + "/slow")
                             .apply(manifest, changed, {}, skip.get_token(), [&](double) {
                                 std::error_code error;
                                 // Until the part exists, file_size fails and returns the largest
                                 // possible value, which would pass the comparison. The check of
                                 // `error` keeps that from stopping the update before a byte has
                                 // come.
                                 if (fs::file_size(part, error) >= 2 * MiB && !error)
                                     skip.request_stop();
                             });
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().kind, Kind::cancelled) << outcome(skipped);
    EXPECT_FALSE(fs::exists(live));
    EXPECT_FALSE(fs::exists(dir / "game.new"));
    ASSERT_TRUE(fs::exists(part));
    // Read from disk, not assumed: more bytes may arrive between the request to stop and the end
    // of the transfer, so the exact number differs from run to run.
    const auto held = fs::file_size(part);
    // With fewer bytes than this the next try would not ask for a range, and the 206 expected
    // below could not come.
    EXPECT_GE(held, updater::DownloadStore::resumeFrom);
    EXPECT_LT(held, pack.size());
    // Resuming appends to these bytes, so they must be an exact beginning of the pack, with no gap
    // or stray tail.
    EXPECT_TRUE(readFile(part) == pack.substr(0, held));
    // The finished files are stored under their bare digest; only the unfinished one has the .part
    // suffix.
    EXPECT_EQ(stored(),
              (std::set<std::string>{digest + ".part", digestOf("<p>2</p>"), digestOf("app 2")}));

    // Start-up repair leaves the store alone.
    updater("").prepare();
    ASSERT_TRUE(fs::exists(part));

    std::vector<std::int64_t> progress;
    std::vector<double> shares;
    const auto resumed =
        updater(nginx.origin() + "/fast")
            .apply(
                manifest, changed, [&](std::int64_t done) { progress.push_back(done); }, {},
                [&](double share) { shares.push_back(share); });
    ASSERT_TRUE(resumed) << outcome(resumed);
    EXPECT_TRUE(snapshot(live) == updated(files));
    EXPECT_FALSE(fs::exists(store));
    // One request, answered with the pack's missing bytes alone.
    EXPECT_EQ(under(loggedRequests(nginx.accessLog(), 1), "/fast"),
              (std::vector<Logged>{{"/data/pack.pck", 206, pack.size() - held}}));
    // Files taken from the store count at once; the bar follows the bytes fetched and never
    // goes back.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_FALSE(shares.empty());
    EXPECT_TRUE(std::ranges::is_sorted(shares));
    EXPECT_EQ(shares.back(), 1.0);
}

TEST_F(KeptDownloads, AResumedFileEndsWholeHoweverTheServerAnswers) {
    const std::string pack = noise(5 * MiB, 2);
    writeFile(nginx.root() / "pack.pck", pack);
    const auto manifest = manifestOf("2", {{"pack.pck", pack}});
    // The damage is one flipped bit in the middle of the held bytes. The length stays right, so
    // the range request is still answered with 206, and only the digest of the finished file can
    // tell that something is wrong.
    std::string damaged = pack.substr(0, 2 * MiB);
    damaged[MiB] ^= 0x20;
    struct Case {
        const char* row;
        std::string held; // the part left by an earlier try
        const char* prefix;
        // In the order the requests are made. The size is left empty where the body is the
        // server's own error page and not part of the pack.
        std::vector<std::pair<int, std::optional<std::uint64_t>>> answers; // status, body bytes
    };
    const auto rest = pack.size() - 2 * MiB;
    // How the answers follow from a 5 MiB pack: with 2 MiB held, a range brings the other 3 MiB.
    // With all 5 MiB held, the range would begin just past the last byte, so nginx answers 416,
    // and the held bytes must then be accepted without a second request. With 1000 bytes held, no
    // range is asked for and the whole file comes with 200.
    const Case cases[] = {
        {"a server that honours the range", pack.substr(0, 2 * MiB), "/fast", {{206, rest}}},
        {"a server that sends the whole file instead",
         pack.substr(0, 2 * MiB),
         "/whole",
         {{200, pack.size()}}},
        {"held bytes damaged since: the whole file after the range",
         damaged,
         "/fast",
         {{206, rest}, {200, pack.size()}}},
        {"every byte held already", pack, "/fast", {{416, std::nullopt}}},
        {"too few bytes held to be worth a range",
         pack.substr(0, 1000),
         "/fast",
         {{200, pack.size()}}},
    };
    // nginx keeps one log for all the cases, so this counts the requests of the earlier ones and
    // marks where the current case begins.
    std::size_t logged = 0;
    for (const auto& c : cases) {
        // Removes the live folder and the store of the case before; otherwise the pack would
        // already be installed.
        fs::remove_all(dir);
        // The part is named by the digest of the right pack even when its bytes are damaged, since
        // that name is how the update finds it.
        writeFile(store / (digestOf(pack) + ".part"), c.held);
        const auto result = updater(nginx.origin() + c.prefix).apply(manifest, {"/pack.pck"}, {});
        ASSERT_TRUE(result) << c.row << ": " << outcome(result);
        EXPECT_TRUE(readFile(live / "pack.pck") == pack) << c.row;
        EXPECT_FALSE(fs::exists(store)) << c.row;

        const auto requests = loggedRequests(nginx.accessLog(), logged + c.answers.size());
        // Must be an ASSERT: the loop below indexes up to this size.
        ASSERT_EQ(requests.size(), logged + c.answers.size()) << c.row;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            const auto& request = requests[logged + i];
            EXPECT_EQ(request.path, std::string(c.prefix) + "/pack.pck") << c.row;
            EXPECT_EQ(request.status, c.answers[i].first) << c.row << ", request " << i;
            if (c.answers[i].second) {
                EXPECT_EQ(request.bytes, *c.answers[i].second) << c.row << ", request " << i;
            }
        }
        logged = requests.size();
    }
}

TEST_F(KeptDownloads, AnAnswerThatDoesNotCarryOnTheHeldBytesGivesWayToTheWholeFile) {
    const std::string pack = noise(3 * MiB, 3);
    const std::size_t held = 2 * MiB;
    const std::string rest = pack.substr(held);
    const std::string length = std::to_string(pack.size());
    // Builds a 206 answer with the given Content-Range; an empty range leaves the header out
    // altogether.
    const auto partial = [&](const std::string& range, std::string_view body) {
        return ScriptServer::response("206 Partial Content", body,
                                      range.empty() ? "" : "Content-Range: " + range + "\r\n");
    };
    struct Case {
        const char* row;
        std::string answer; // to the range request
    };
    // The held 2 MiB of a 3 MiB pack call for "bytes 2097152-3145727/3145728". The 206 rows each
    // break one thing: the start (0 or 2097151), the end (3145726), the header itself or the total
    // (3145729). The 416 row gives a total of 2097151, less than what is held, so it cannot mean
    // that the file is complete.
    const Case cases[] = {
        {"the whole file as a range",
         partial("bytes 0-" + std::to_string(pack.size() - 1) + "/" + length, pack)},
        {"a range from another byte", partial("bytes " + std::to_string(held - 1) + "-" +
                                                  std::to_string(pack.size() - 1) + "/" + length,
                                              pack.substr(held - 1))},
        {"a range short of the end", partial("bytes " + std::to_string(held) + "-" +
                                                 std::to_string(pack.size() - 2) + "/" + length,
                                             rest.substr(0, rest.size() - 1))},
        {"no Content-Range", partial("", rest)},
        {"a length of another file",
         partial("bytes " + std::to_string(held) + "-" + std::to_string(pack.size() - 1) + "/" +
                     std::to_string(pack.size() + 1),
                 rest)},
        {"unsatisfiable for another length",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
             std::to_string(held - 1) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    const auto manifest = manifestOf("2", {{"pack.pck", pack}});
    for (const auto& c : cases) {
        ScriptServer server([&](ScriptServer::Exchange& exchange) {
            // The leading line break ties the match to the start of a header line. A request
            // without a range gets the right file, so the update can succeed, but only by asking
            // again.
            if (exchange.request().find("\r\nRange: ") != std::string::npos)
                exchange.send(c.answer);
            else
                exchange.send(ScriptServer::response("200 OK", pack));
        });
        fs::remove_all(dir);
        writeFile(store / (digestOf(pack) + ".part"), pack.substr(0, held));
        const auto result = updater(server.origin()).apply(manifest, {"/pack.pck"}, {});
        ASSERT_TRUE(result) << c.row << ": " << outcome(result);
        EXPECT_TRUE(readFile(live / "pack.pck") == pack) << c.row;
        // The range request whose answer was refused, then one for the whole file.
        EXPECT_EQ(server.requestLines().size(), 2u) << c.row;
    }
    // What the range request asks for.
    ScriptServer server([&](ScriptServer::Exchange& exchange) {
        // The range must be open-ended and begin at the first missing byte, "bytes=2097152-". Any
        // other request gets a 404, so the update succeeds only if the header is exactly this.
        const bool ranged = exchange.request().find("\r\nRange: bytes=" + std::to_string(held) +
                                                    "-\r\n") != std::string::npos;
        exchange.send(ranged ? partial("bytes " + std::to_string(held) + "-" +
                                           std::to_string(pack.size() - 1) + "/" + length,
                                       rest)
                             : ScriptServer::response("404 Not Found", ""));
    });
    fs::remove_all(dir);
    writeFile(store / (digestOf(pack) + ".part"), pack.substr(0, held));
    const auto result = updater(server.origin()).apply(manifest, {"/pack.pck"}, {});
    ASSERT_TRUE(result) << outcome(result);
    // A matching 206 is accepted at once. This is the counterpart to the rows above: there it was
    // the answer, not the resuming itself, that cost a second request.
    EXPECT_EQ(server.requestLines().size(), 1u);
}

TEST_F(KeptDownloads, AFailedUpdateKeepsWhatItVerifiedAndTrustsNoEntryThatChanged) {
    // Files are fetched side by side, so their requests arrive in no fixed order; sorting makes
    // the lists comparable.
    const auto requested = [](const ScriptServer& server) {
        std::vector<std::string> lines = server.requestLines();
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::vector<std::string> changed{"/a.js", "/b.js", "/c.js", "/gone.js"};
    Tree files{{"a.js", "a"}, {"b.js", "b"}, {"c.js", "c"}, {"gone.js", "g"}};
    std::vector<std::int64_t> progress;
    const auto counting = [&](std::int64_t done) { progress.push_back(done); };

    ScriptServer first(serving(files, true));
    const auto failed = updater(first.origin()).apply(manifestOf("2", files), changed, counting);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::badServerResponse) << outcome(failed);
    EXPECT_FALSE(fs::exists(dir / "game.new"));
    // gone.js failed and left neither an entry nor a part.
    EXPECT_EQ(stored(), (std::set<std::string>{digestOf("a"), digestOf("b"), digestOf("c")}));
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3}));

    // b's entry is damaged in place; c changes in the next release, so its entry is no
    // longer needed.
    writeFile(store / digestOf("b"), "B");
    // New content means a new digest and so another name in the store: the entry kept for "c" no
    // longer matches anything in the manifest.
    files["c.js"] = "c 2";
    progress.clear();
    ScriptServer second(serving(files, true));
    ASSERT_FALSE(updater(second.origin()).apply(manifestOf("2", files), changed, counting));
    // a.js is missing from the list because its entry still matches. The other three are asked
    // for: b is damaged, c is new and gone.js never came.
    EXPECT_EQ(requested(second),
              (std::vector<std::string>{"GET /b.js HTTP/1.1", "GET /c.js HTTP/1.1",
                                        "GET /gone.js HTTP/1.1"}));
    // The entry of the old c has been cleared out, so the store does not grow with content that
    // the release no longer has.
    EXPECT_EQ(stored(), (std::set<std::string>{digestOf("a"), digestOf("b"), digestOf("c 2")}));
    EXPECT_EQ(readFile(store / digestOf("b")), "b");
    // The count begins with a.js, taken from the store, and goes on with b.js and c.js as they are
    // fetched.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3}));

    progress.clear();
    ScriptServer third(serving(files, false));
    const auto succeeded = updater(third.origin()).apply(manifestOf("2", files), changed, counting);
    ASSERT_TRUE(succeeded) << outcome(succeeded);
    // With a, b and c all in the store, the one file that failed before is all that is left to
    // fetch.
    EXPECT_EQ(third.requestLines(), std::vector<std::string>{"GET /gone.js HTTP/1.1"});
    EXPECT_TRUE(snapshot(live) == updated(files));
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(KeptDownloads, FilesOfTheSameContentAreKeptOnceAndTakenTogether) {
    // More files than transfers at once: some copies start while the first is still coming,
    // others after it has been kept.
    Tree files{{"gone.js", "g"}};
    std::vector<std::string> changed;
    // Ten paths with the same bytes have the same digest, and so share a single name in the store.
    for (int i = 0; i < 10; ++i)
        files["d" + std::to_string(i) + ".js"] = "same";
    for (const auto& [path, bytes] : files)
        changed.push_back("/" + path);

    ScriptServer first(serving(files, true));
    const auto failed = updater(first.origin()).apply(manifestOf("2", files), changed, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::badServerResponse) << outcome(failed);
    EXPECT_EQ(stored(), std::set<std::string>{digestOf("same")});

    ScriptServer second(serving(files, false));
    const auto succeeded = updater(second.origin()).apply(manifestOf("2", files), changed, {});
    ASSERT_TRUE(succeeded) << outcome(succeeded);
    // One entry has to supply all ten paths, so using it for the first must not take it away from
    // the rest.
    EXPECT_EQ(second.requestLines(), std::vector<std::string>{"GET /gone.js HTTP/1.1"});
    EXPECT_TRUE(snapshot(live) == updated(files));
}

TEST_F(KeptDownloads, AStoreMovedElsewhereThroughALinkLosesNothingThere) {
    // The player moved the store to a bigger disk and left a link in its place. The folder
    // there holds things of the player's, one of them named as an entry of another update.
    const fs::path elsewhere = root / "bigger-disk";
    // The last one looks just like a leftover part of another release, the kind of entry that an
    // update clears out of its own store. Here it belongs to the player and must stay.
    const Tree theirs{{"notes.txt", "mine"},
                      {"photos/beach.jpg", "jpeg"},
                      {digestOf("old") + ".part", "a part of theirs"}};
    plant(elsewhere, theirs);
    fs::create_directories(dir);
    fs::create_directory_symlink(elsewhere, store);

    Tree files{{"a.js", "a"}, {"gone.js", "g"}};
    const std::vector<std::string> changed{"/a.js", "/gone.js"};
    ScriptServer failing(serving(files, true));
    ASSERT_FALSE(updater(failing.origin()).apply(manifestOf("2", files), changed, {}));
    EXPECT_TRUE(snapshot(elsewhere) == theirs);
    // Listed through the link, the store would show the player's files as well. Finding only
    // a.js's entry, with the other folder unchanged, shows that `store` no longer leads there.
    EXPECT_EQ(stored(), std::set<std::string>{digestOf("a")});

    ScriptServer serving2(serving(files, false));
    const auto succeeded = updater(serving2.origin()).apply(manifestOf("2", files), changed, {});
    ASSERT_TRUE(succeeded) << outcome(succeeded);
    EXPECT_TRUE(snapshot(live) == updated(files));
    EXPECT_TRUE(snapshot(elsewhere) == theirs);
    // symlink_status looks at the link itself. A plain exists() follows it and would also report a
    // link with a missing target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store)));
}

TEST_F(KeptDownloads, TheStoreTakesNoFileItDidNotMake) {
    // Things planted in the store that already carry the right bytes: a link to a file outside,
    // or a second name of one. Each is refused, the file outside keeps its bytes and its one
    // name, and the update fetches what it needs.
    const std::string pack = noise(3 * MiB, 7);
    const std::string digest = digestOf(pack);
    const Tree files{{"data/pack.pck", pack}};
    plant(nginx.root(), files);
    struct Case {
        std::string name;    // what is planted in the store
        bool symbolic;       // a symbolic link, else a hard link
        std::string outside; // the content of the file outside
    };
    // The bytes are right in each row, so a digest check alone would accept them; the entry has to
    // be refused for being a link. The .part rows hold 2 of the 3 MiB, enough to be resumed, and
    // appending to them would write into the file outside.
    const Case cases[] = {
        {digest, true, pack},
        {digest, false, pack},
        {digest + ".part", false, pack.substr(0, 2 * MiB)},
        {digest + ".part", true, pack.substr(0, 2 * MiB)},
    };
    for (const Case& c : cases) {
        const std::string shown = c.name + (c.symbolic ? " (symbolic link)" : " (hard link)");
        // Also drops the name that an earlier hard link row may have left in the store. The
        // outside file lies beside `dir`, not in it, so this does not reach it.
        fs::remove_all(dir);
        const fs::path outside = root / "outside" / "secret";
        fs::remove_all(outside.parent_path());
        // Written before the link is made, since a hard link needs an existing file.
        writeFile(outside, c.outside);
        fs::create_directories(store);
        if (c.symbolic)
            fs::create_symlink(outside, store / c.name);
        else
            fs::create_hard_link(outside, store / c.name);

        const auto applied =
            updater(nginx.origin()).apply(manifestOf("2", files), {"/data/pack.pck"}, {});
        ASSERT_TRUE(applied) << shown << ": " << outcome(applied);
        EXPECT_TRUE(snapshot(live) == updated(files)) << shown;
        EXPECT_TRUE(readFile(outside) == c.outside) << shown;
        // A hard link moved from the store into the live folder would pass the content checks, yet
        // leave the game sharing its bytes with the file outside. The count would then be 2.
        EXPECT_EQ(fs::hard_link_count(outside), 1u) << shown;
    }
}

TEST_F(KeptDownloads, TheDigestRecordIsWrittenThroughNoLinkLeftInItsPlace) {
    const Tree files{{"index.html", "<p>1</p>"}};
    plant(root / "bundled", files);
    const fs::path outside = root / "outside";
    for (const bool symbolic : {true, false}) {
        writeFile(outside, "keep me");
        fs::create_directories(dir);
        const fs::path temporary = dir / "digests.tmp";
        // Clears whatever the round before left under this name, as creating a link fails if the
        // name is taken. Removing a link does not touch its target.
        fs::remove(temporary);
        if (symbolic)
            fs::create_symlink(outside, temporary);
        else
            fs::create_hard_link(outside, temporary);
        // Called for its side effect: working out the changes writes the digest record. It needs
        // no server, hence the empty source.
        ASSERT_TRUE(updater("").changed(manifestOf("2", files)));
        // Opening the temporary file in place and writing to it would have overwritten this text,
        // through either kind of link.
        EXPECT_EQ(readFile(outside), "keep me") << (symbolic ? "symbolic" : "hard");
        EXPECT_TRUE(fs::exists(dir / "digests")) << (symbolic ? "symbolic" : "hard");
        fs::remove(outside);
    }
}

// Works on the store directly, without an update around it, so that the stop falls exactly while
// the part is being opened.
TEST(KeptDownloadsPart, AStopWhileItsBytesAreHashedKeepsThemForTheNextTry) {
    TempFolder root;
    const platform::FileManager fm;
    const updater::DownloadStore store(root / "downloads", fm);
    const std::string held = noise(3 * MiB, 4);
    // The digest is that of a longer file, so the 3 MiB are a proper beginning of it and not yet
    // the whole.
    const std::string digest = digestOf(held + "and the rest");
    fs::create_directories(store.folder());
    writeFile(store.part(digest), held);

    std::stop_source skip;
    // Requested before open() is called, so the outcome does not depend on timing.
    skip.request_stop();
    release::Sha256 hash;
    const auto stopped = store.open(digest, hash, skip.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, Kind::cancelled);
    // A stop says nothing against the bytes, so unlike damaged ones they must not be thrown away.
    EXPECT_TRUE(readFile(store.part(digest)) == held);

    // The next try resumes from the same bytes.
    release::Sha256 again;
    // Uses a new hash, since the stopped call may already have fed bytes into the first one.
    const auto opened = store.open(digest, again, {});
    // Two levels are checked: that the call succeeded, and that what it returned is not empty. The
    // next line dereferences both.
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->held, held.size());
}

} // namespace
} // namespace vantorix::test
