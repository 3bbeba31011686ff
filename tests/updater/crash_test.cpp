// An update killed at any moment must leave, once the next start-up has run `prepare`, a live
// folder that is whole: the previous version exactly, the new one exactly, or (when there was
// none before) no live folder at all, so that the shipped copy serves. Whatever the kill left
// in the download store, the next update must then go live whole and clear it. The update runs
// in a child process (updater_apply_child) that is killed with SIGKILL.
//
//   updater_crash_tests [--points=N] [--seed=S] [gtest options]
// --points sets how many random moments are tried (30 by default), --seed makes a run repeat.
#include "helpers.hpp"
#include "nginx.hpp"
#include "patch_helpers.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::Updater;

struct RunOptions {
    int points = 30;
    std::uint64_t seed = std::random_device{}();
};
RunOptions runOptions;

// What the live folder holds once `prepare` has run after the kill.
enum class Found { absent, previous, next, broken };

// Starts updater_apply_child with `args`, its output added to `log`.
pid_t spawnChild(std::vector<std::string> args, const fs::path& log) {
    args.insert(args.begin(), VANTORIX_APPLY_CHILD);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0]);
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

const char* name(Found found) {
    switch (found) {
    case Found::absent:
        return "absent";
    case Found::previous:
        return "previous";
    case Found::next:
        return "next";
    case Found::broken:
        return "BROKEN";
    }
    return "?";
}

// Version 1 and version 2 of a small game on one nginx. Under /slow/ every answer trickles at
// 256 KB/s, so that an update takes most of a second and a random moment can fall anywhere.
class Crash : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(exe, "the launcher");
        stamp = stampOf(exe);
        fs::create_directory_symlink(".", nginx.root() / "slow");

        Tree v1;
        Tree v2;
        for (int i = 0; i < 16; ++i) {
            const std::string name = "assets/s" + std::to_string(i) + ".bin";
            const std::string bytes(1000 + 97 * i, static_cast<char>('a' + i));
            v1[name] = bytes;
            if (i != 0) // dropped from version 2
                v2[name] = i % 5 == 1 ? bytes + "2" : bytes;
        }
        v1["index.html"] = "<p>1</p>";
        v2["index.html"] = "<p>2</p>";
        for (int i = 0; i < 8; ++i)
            v2["data/pack" + std::to_string(i) + ".pck"] =
                std::string(96 * 1024, static_cast<char>('A' + i));
        plant(nginx.root() / "v1", v1);
        plant(nginx.root() / "v2", v2);
        const auto manifest1 = manifestOf("1", v1);
        manifest2 = manifestOf("2", v2);
        writeFile(manifestFile, manifestDocument(manifest2.version, manifest2.files));

        // The previous live folder, installed by a real update of version 1.
        const Updater first(bundled, previousDir, nginx.origin() + "/v1",
                            std::make_shared<platform::FileManager>(), exe);
        ASSERT_TRUE(first.apply(manifest1, *first.changed(manifest1), {}));
        previous = treeOf(previousDir / "game");
        next = v2;
        next[".version"] = "2";
        next[".bundle"] = stamp;
        next[".manifest"] = readFile(manifestFile);
        next[".manifest"] = readFile(manifestFile);
    }

    // The data folder as a start finds it: the previous live folder, or nothing; with
    // `withStore`, what an earlier unfinished try left in the download store as well.
    void reset(bool withPrevious, bool withStore = false) {
        fs::remove_all(dir);
        if (withPrevious) {
            fs::create_directories(dir);
            fs::copy(previousDir / "game", live, fs::copy_options::recursive);
        }
        if (!withStore)
            return;
        // Two verified downloads of version 2, one damaged since, one that version 2 no
        // longer needs, and a pack cut short.
        const fs::path store = dir / "downloads";
        for (const char* kept : {"data/pack1.pck", "index.html"})
            writeFile(store / digestOf(next.at(kept)), next.at(kept));
        std::string damaged = next.at("data/pack2.pck");
        damaged[100] ^= 1;
        writeFile(store / digestOf(next.at("data/pack2.pck")), damaged);
        writeFile(store / digestOf("long gone"), "long gone");
        const auto& cut = next.at("data/pack3.pck");
        writeFile(store / (digestOf(cut) + ".part"), cut.substr(0, cut.size() / 2));
    }

    pid_t spawn(const std::string& source, std::optional<long> dieBefore = std::nullopt) {
        std::vector<std::string> args = {bundled.string(), dir.string(), source,
                                         manifestFile.string(), exe.string()};
        if (dieBefore)
            args.push_back(std::to_string(*dieBefore));
        return spawnChild(std::move(args), root / "child.log");
    }

    // Runs the next start-up's repair and says what it left.
    Found judge(bool hadPrevious) const {
        Updater(bundled, dir, "", std::make_shared<platform::FileManager>(), exe).prepare();
        if (fs::exists(dir / "game.new") || fs::exists(dir / "game.old"))
            return Found::broken;
        const auto tree = snapshot(live);
        if (!tree)
            // Without an earlier update the shipped copy serves. With one, the repair must
            // have brought it back.
            return hadPrevious ? Found::broken : Found::absent;
        if (hadPrevious && *tree == previous)
            return Found::previous;
        return *tree == next ? Found::next : Found::broken;
    }

    // The next launch after the kill and its repair: an update that runs to its end goes
    // live whole, whatever the kill left in the download store, and clears the store.
    void expectTheNextUpdateCompletes(const std::string& point) const {
        const Updater updater(bundled, dir, nginx.origin() + "/v2",
                              std::make_shared<platform::FileManager>(), exe);
        const auto changed = updater.changed(manifest2);
        ASSERT_TRUE(changed) << point;
        const release::Release release2(manifest2, readFile(manifestFile), std::nullopt);
        const auto result = updater.apply(release2, *changed, {});
        ASSERT_TRUE(result) << point << ", then updated: " << result.error().description;
        EXPECT_EQ(snapshot(live), next) << point << ", then updated";
        EXPECT_FALSE(fs::exists(dir / "downloads")) << point << ", then updated";
    }

    Nginx nginx{{.tls = false, .serverConfig = "location /slow/ { limit_rate 256k; }\n"}};
    TempFolder root;
    const fs::path exe = root / "launcher";
    const fs::path bundled = root / "bundled"; // absent: every file counts as changed there
    const fs::path dir = root / "data";
    const fs::path live = dir / "game";
    const fs::path previousDir = root / "previous";
    const fs::path manifestFile = root / "version.json";
    std::string stamp;
    release::Manifest manifest2;
    Tree previous;
    Tree next;
};

TEST_F(Crash, AKillBeforeAnyFileOperationLeavesAWholeLiveFolder) {
    // Every gap between two changes on disk, the one between the two renames among them, and
    // those of the download store: taking from it, keeping in it, clearing it.
    struct Start {
        const char* name;
        bool withPrevious;
        bool withStore;
    };
    for (const Start start :
         {Start{"over version 1", true, false}, Start{"first update", false, false},
          Start{"over version 1, with a store left", true, true}}) {
        const bool withPrevious = start.withPrevious;
        for (long k = 1;; ++k) {
            reset(withPrevious, start.withStore);
            const int status = reap(spawn(nginx.origin() + "/v2", k));
            const Found found = judge(withPrevious);
            const std::string point =
                start.name + std::string(", killed before operation ") + std::to_string(k);
            EXPECT_NE(found, Found::broken) << point << ": " << describe(snapshot(live));
            expectTheNextUpdateCompletes(point);
            if (WIFEXITED(status)) {
                // Fewer operations than k: the update ran to its end.
                EXPECT_EQ(WEXITSTATUS(status), 0) << point << "; see " << root / "child.log";
                EXPECT_EQ(found, Found::next) << point;
                EXPECT_GT(k, 10) << point;
                std::cout << "[crash] " << start.name << ": killed before each of " << k - 1
                          << " operations\n";
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
            ASSERT_LT(k, 1000) << "the update never ends";
        }
    }
}

TEST_F(Crash, AKillAtARandomMomentLeavesAWholeLiveFolder) {
    const std::string source = nginx.origin() + "/slow/v2";
    // How long a whole update takes from each starting point, so that the moments cover it.
    std::chrono::microseconds whole[2];
    for (const bool withPrevious : {false, true}) {
        reset(withPrevious);
        const auto started = std::chrono::steady_clock::now();
        const int status = reap(spawn(source));
        whole[withPrevious] = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see " << root / "child.log";
        ASSERT_EQ(judge(withPrevious), Found::next);
    }

    std::mt19937_64 random(runOptions.seed);
    std::map<Found, int> tally;
    int finished = 0;
    for (int i = 0; i < runOptions.points; ++i) {
        // One point in four is a first update, with no live folder before; one in three finds
        // a download store left by an earlier try.
        const bool withPrevious = i % 4 != 3;
        reset(withPrevious, i % 3 == 1);
        // A little past the usual end as well, where the update has finished.
        std::uniform_int_distribution<std::int64_t> moment(0,
                                                           whole[withPrevious].count() * 11 / 10);
        const std::chrono::microseconds delay(moment(random));
        const pid_t pid = spawn(source);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        const int status = reap(pid);
        finished += WIFEXITED(status) ? 1 : 0;
        const Found found = judge(withPrevious);
        ++tally[found];
        const std::string point = "point " + std::to_string(i) + " (seed " +
                                  std::to_string(runOptions.seed) + "), killed after " +
                                  std::to_string(delay.count()) + " us";
        EXPECT_NE(found, Found::broken) << point << ": " << describe(snapshot(live));
        expectTheNextUpdateCompletes(point);
    }
    std::cout << "[crash] seed " << runOptions.seed << ", " << runOptions.points
              << " points (whole update " << whole[1].count() / 1000 << " ms, first update "
              << whole[0].count() / 1000 << " ms):";
    for (const auto& [found, count] : tally)
        std::cout << " " << name(found) << " " << count;
    std::cout << "; " << finished << " had finished before the kill\n";
}

TEST(KilledUpdate, TheNextLaunchFetchesOnlyWhatWasNotVerified) {
    // Twenty files: ten arrive at once, and under /held/ the other ten crawl, the large pack
    // among them fast enough to be well begun when the kill comes.
    Nginx nginx({.tls = false,
                 .serverConfig = "location ~ ^/held/b { limit_rate 1k; }\n"
                                 "location = /held/b00.pck { limit_rate 1m; }\n"});
    fs::create_directory_symlink(".", nginx.root() / "held");
    TempFolder root;
    const fs::path dir = root / "data";
    const fs::path store = dir / "downloads";
    writeFile(root / "launcher", "the launcher");
    Tree files;
    for (int i = 0; i < 10; ++i) {
        const std::string number = "0" + std::to_string(i);
        files["a" + number + ".bin"] = noise(16 << 10, i);
        files[i == 0 ? "b00.pck" : "b" + number + ".bin"] =
            noise(i == 0 ? 4 << 20 : 16 << 10, 100 + i);
    }
    plant(nginx.root(), files);
    const auto manifest = manifestOf("2", files);
    writeFile(root / "version.json", manifestDocument(manifest.version, manifest.files));
    const auto pack = store / (digestOf(files.at("b00.pck")) + ".part");

    const pid_t pid =
        spawnChild({(root / "bundled").string(), dir.string(), nginx.origin() + "/held",
                    (root / "version.json").string(), (root / "launcher").string()},
                   root / "child.log");
    // Killed once ten files are verified and more than a MiB of the pack has come.
    const auto verified = [&] {
        std::size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error))
            count += it->path().extension() != ".part";
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code error;
    while ((verified() < 10 || fs::file_size(pack, error) < (3u << 19)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ::kill(pid, SIGKILL);
    const int status = reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the update ended before the kill; see " << root / "child.log";
    ASSERT_EQ(verified(), 10u);
    const auto held = fs::file_size(pack);

    // The next launch, as the launcher runs it.
    const Updater updater(root / "bundled", dir, nginx.origin(),
                          std::make_shared<platform::FileManager>(), root / "launcher");
    updater.prepare();
    const auto changed = updater.changed(manifest);
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->size(), 20u);
    const auto result = updater.apply(manifest, *changed, {});
    ASSERT_TRUE(result) << result.error().description;
    auto expected = files;
    expected[".version"] = "2";
    expected[".bundle"] = stampOf(root / "launcher");
    EXPECT_TRUE(snapshot(dir / "game") == expected);
    EXPECT_FALSE(fs::exists(store));

    // Only the other ten were asked for; the pack's missing bytes alone.
    std::vector<Logged> fetched;
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         fetched.size() < 10 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
        fetched.clear();
        for (auto& request : loggedRequests(nginx.accessLog(), 0))
            if (!request.path.starts_with("/held/"))
                fetched.push_back(std::move(request));
    }
    std::sort(fetched.begin(), fetched.end(),
              [](const Logged& a, const Logged& b) { return a.path < b.path; });
    std::vector<Logged> wanted;
    for (const auto& [path, bytes] : files)
        if (path.starts_with("b"))
            wanted.push_back({"/" + path, path == "b00.pck" ? 206 : 200,
                              path == "b00.pck" ? bytes.size() - held : bytes.size()});
    EXPECT_EQ(fetched, wanted);
}

TEST_F(Crash, AKillWhileAPatchIsAppliedLeavesAWholeLiveFolder) {
    // A data pack large enough that making it from its patch takes a good part of the update,
    // over a live folder that holds its previous content: the patch reads that file while it
    // writes the new one into "game.new".
    const Tree v1{{"index.html", "<p>1</p>"}, {"data/pack.bin", packBytes(48 << 20, 11)}};
    const Tree v2{{"index.html", "<p>2</p>"},
                  {"data/pack.bin", changedPack(v1.at("data/pack.bin"), 64, 12)}};
    publishTree(root.path(), nginx.root() / "p1", "1", v1);
    publishTree(root.path(), nginx.root() / "p2", "1", v1);
    publishTree(root.path(), nginx.root() / "p2", "2", v2);
    ASSERT_TRUE(fs::exists(nginx.root() / "p2/.patches/index.json"));
    const auto manifest2 = manifestOf("2", v2);
    writeFile(manifestFile, manifestDocument(manifest2.version, manifest2.files));
    fs::remove_all(previousDir);
    const Updater first(bundled, previousDir, nginx.origin() + "/p1",
                        std::make_shared<platform::FileManager>(), exe);
    const auto manifest1 = manifestOf("1", v1);
    ASSERT_TRUE(first.apply(manifest1, *first.changed(manifest1), {}));
    previous = treeOf(previousDir / "game");
    next = v2;
    next[".version"] = "2";
    next[".bundle"] = stamp;
    next[".manifest"] = readFile(manifestFile);

    const std::string source = nginx.origin() + "/p2";
    reset(true);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(reap(spawn(source)), 0) << "see " << root / "child.log";
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_EQ(judge(true), Found::next);
    const std::string log = readFile(root / "child.log");
    ASSERT_NE(log.find("1 file comes as a patch"), std::string::npos) << log;
    ASSERT_EQ(log.find("failed"), std::string::npos) << log;

    std::mt19937_64 random(runOptions.seed);
    std::uniform_int_distribution<std::int64_t> moment(0, whole.count() * 11 / 10);
    std::map<Found, int> tally;
    for (int i = 0; i < runOptions.points; ++i) {
        reset(true);
        const std::chrono::microseconds delay(moment(random));
        const pid_t pid = spawn(source);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        reap(pid);
        const Found found = judge(true);
        ++tally[found];
        EXPECT_NE(found, Found::broken)
            << "point " << i << " (seed " << runOptions.seed << "), killed after " << delay.count()
            << " us: " << describe(snapshot(live));
    }
    std::cout << "[crash] patching: seed " << runOptions.seed << ", " << runOptions.points
              << " points over " << whole.count() / 1000 << " ms:";
    for (const auto& [found, count] : tally)
        std::cout << " " << name(found) << " " << count;
    std::cout << "\n";
}

} // namespace
} // namespace vantorix::test

int main(int argc, char** argv) {
    // Our own options first; the rest is GoogleTest's.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--points=", 9) == 0)
            vantorix::test::runOptions.points = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--seed=", 7) == 0)
            vantorix::test::runOptions.seed = std::strtoull(argv[i] + 7, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    rest.push_back(nullptr); // GoogleTest moves the terminator along when it takes its flags
    ::testing::InitGoogleTest(&count, rest.data());
    return RUN_ALL_TESTS();
}
