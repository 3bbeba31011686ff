// An update killed at any moment must leave, once the next start-up has run `prepare`, a live
// folder that is whole: the previous version exactly, the new one exactly, or (when there was
// none before) no live folder at all, so that the shipped copy serves. The update runs in a
// child process (updater_apply_child) that is killed with SIGKILL.
//
//   updater_crash_tests [--points=N] [--seed=S] [gtest options]
// --points sets how many random moments are tried (30 by default), --seed makes a run repeat.
#include "helpers.hpp"
#include "nginx.hpp"
#include "patch_helpers.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/updater.hpp"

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
        const auto manifest2 = manifestOf("2", v2);
        writeFile(manifestFile, manifestDocument(manifest2.version, manifest2.files));

        // The previous live folder, installed by a real update of version 1.
        const Updater first(bundled, previousDir, nginx.origin() + "/v1",
                            std::make_shared<platform::FileManager>(), exe);
        ASSERT_TRUE(first.apply(manifest1, *first.changed(manifest1), {}));
        previous = treeOf(previousDir / "game");
        next = v2;
        next[".version"] = "2";
        next[".bundle"] = stamp;
    }

    // The data folder as a start finds it: the previous live folder, or nothing.
    void reset(bool withPrevious) {
        fs::remove_all(dir);
        if (withPrevious) {
            fs::create_directories(dir);
            fs::copy(previousDir / "game", live, fs::copy_options::recursive);
        }
    }

    pid_t spawn(const std::string& source, std::optional<long> dieBefore = std::nullopt) {
        std::vector<std::string> argv = {VANTORIX_APPLY_CHILD,  bundled.string(),
                                         dir.string(),          source,
                                         manifestFile.string(), exe.string()};
        if (dieBefore)
            argv.push_back(std::to_string(*dieBefore));
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (root / "child.log").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("cannot start " + argv[0]);
        return pid;
    }

    static int reap(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;
        return status;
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

    Nginx nginx{{.tls = false, .serverConfig = "location /slow/ { limit_rate 256k; }\n"}};
    TempFolder root;
    const fs::path exe = root / "launcher";
    const fs::path bundled = root / "bundled"; // absent: every file counts as changed there
    const fs::path dir = root / "data";
    const fs::path live = dir / "game";
    const fs::path previousDir = root / "previous";
    const fs::path manifestFile = root / "version.json";
    std::string stamp;
    Tree previous;
    Tree next;
};

TEST_F(Crash, AKillBeforeAnyFileOperationLeavesAWholeLiveFolder) {
    // Every gap between two changes on disk, the one between the two renames among them.
    for (const bool withPrevious : {true, false}) {
        for (long k = 1;; ++k) {
            reset(withPrevious);
            const int status = reap(spawn(nginx.origin() + "/v2", k));
            const Found found = judge(withPrevious);
            const std::string point = (withPrevious ? "over version 1" : "first update") +
                                      std::string(", killed before operation ") + std::to_string(k);
            EXPECT_NE(found, Found::broken) << point << ": " << describe(snapshot(live));
            if (WIFEXITED(status)) {
                // Fewer operations than k: the update ran to its end.
                EXPECT_EQ(WEXITSTATUS(status), 0) << point << "; see " << root / "child.log";
                EXPECT_EQ(found, Found::next) << point;
                EXPECT_GT(k, 10) << point;
                std::cout << "[crash] " << (withPrevious ? "over version 1" : "first update")
                          << ": killed before each of " << k - 1 << " operations\n";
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
        // One point in four is a first update, with no live folder before.
        const bool withPrevious = i % 4 != 3;
        reset(withPrevious);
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
        EXPECT_NE(found, Found::broken)
            << "point " << i << " (seed " << runOptions.seed << "), killed after " << delay.count()
            << " us: " << describe(snapshot(live));
    }
    std::cout << "[crash] seed " << runOptions.seed << ", " << runOptions.points
              << " points (whole update " << whole[1].count() / 1000 << " ms, first update "
              << whole[0].count() / 1000 << " ms):";
    for (const auto& [found, count] : tally)
        std::cout << " " << name(found) << " " << count;
    std::cout << "; " << finished << " had finished before the kill\n";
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
