// A large file made from a patch while another file trickles in through nginx: the patch is applied
// away from the thread that drives the transfers, so the other file keeps arriving all the while,
// and a skip in the middle ends the application at once.
#include "helpers.hpp"
#include "nginx.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/fetch/errors.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using updater::Updater;

// Large enough that applying its patch takes a good part of a second here.
constexpr std::size_t packSize = std::size_t{128} << 20;

// Writes `size` bytes that compress to nothing, the same for the same seed.
void writePack(const fs::path& file, std::size_t size, std::uint64_t seed) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> words(std::size_t{1} << 17);
    for (std::size_t written = 0; written < size; written += words.size() * 8) {
        for (auto& word : words)
            word = random();
        out.write(reinterpret_cast<const char*>(words.data()),
                  static_cast<std::streamsize>(std::min(words.size() * 8, size - written)));
    }
}

// Other bytes in a few scattered stretches of 4 KiB, as an update of some assets in a pack.
void changeInPlaces(const fs::path& file, std::uint64_t seed) {
    std::fstream pack(file, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937_64 random(seed);
    const std::string fresh = noise(4096, static_cast<unsigned>(seed));
    for (int i = 0; i < 8; ++i) {
        pack.seekp(static_cast<std::streamoff>(random() % (packSize - fresh.size())));
        pack.write(fresh.data(), static_cast<std::streamsize>(fresh.size()));
    }
}

class PatchInBackground : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(exe, "the launcher");
        writeFile(v1 / "index.html", "<p>1</p>");
        writePack(v1 / "data/pack.bin", packSize, 1);
        writeFile(v2 / "index.html", "<p>2</p>");
        fs::create_directories(v2 / "data");
        fs::copy_file(v1 / "data/pack.bin", v2 / "data/pack.bin");
        changeInPlaces(v2 / "data/pack.bin", 2);
        writeFile(v2 / "data/slow.bin", slow);
        for (const auto& [game, version] : {std::pair{v1, "1"}, std::pair{v2, "2"}})
            ASSERT_EQ(runProgram({VANTORIX_PUBLISH, game.string(), nginx.root().string(),
                                  "--version", version}),
                      0);
        const auto index = nlohmann::json::parse(readFile(nginx.root() / ".patches/index.json"));
        ASSERT_TRUE(index["files"].contains("/data/pack.bin"));
    }

    struct Run {
        std::expected<void, updater::Error> result;
        int risesWhileApplying = 0; // reports of a larger share while the patch was applied
        Clock::duration applying{}; // from the first to the last of those reports
        Clock::duration stopToEnd{};
        std::string log;
    };

    // One update of a data folder of its own, whose files ship as version 1. With `skip`, the
    // update is stopped at the first report of the share while the patch is being applied.
    Run update(const std::string& name, bool skip) {
        const fs::path dir = root / ("data-" + name);
        const fs::path staging = dir / "game.new";
        net::TransferLimits limits;
        limits.idle = 1s;
        const Updater updater(v1, dir, nginx.origin(), std::make_shared<platform::FileManager>(),
                              exe, limits);
        const auto manifest = updater.check();
        EXPECT_TRUE(manifest && *manifest) << name;
        if (!manifest || !*manifest)
            return {};
        const auto changed = updater.changed((*manifest)->manifest);
        EXPECT_TRUE(changed) << name;
        if (!changed)
            return {};
        EXPECT_EQ(changed->paths(),
                  (std::vector<std::string>{"/data/pack.bin", "/data/slow.bin", "/index.html"}));
        // The patched file is in the staging folder from the start of its application, and
        // its patch until it has been judged.
        const auto applying = [&] {
            if (!fs::exists(staging / "data/pack.bin"))
                return false;
            for (const auto& entry : fs::directory_iterator(staging))
                if (entry.path().filename().string().starts_with(".patch-"))
                    return true;
            return false;
        };
        Run run;
        std::stop_source skipping;
        std::optional<Clock::time_point> first;
        std::optional<Clock::time_point> stopped;
        double highest = 0;
        // Reports come on the thread that drives the transfers.
        const auto share = [&](double value) {
            if (!applying())
                return;
            const auto now = Clock::now();
            if (!first)
                first = now;
            run.applying = now - *first;
            if (value > highest) {
                highest = value;
                ++run.risesWhileApplying;
            }
            if (skip && !stopped) {
                stopped = now;
                skipping.request_stop();
            }
        };
        ::testing::internal::CaptureStderr();
        run.result = updater.apply(**manifest, *changed, {}, skipping.get_token(), share);
        if (stopped)
            run.stopToEnd = Clock::now() - *stopped;
        run.log = ::testing::internal::GetCapturedStderr();
        return run;
    }

    TempFolder root;
    const fs::path exe = root / "launcher";
    const fs::path v1 = root / "game-1"; // also the shipped copy
    const fs::path v2 = root / "game-2";
    // Trickles in for a few seconds, in pieces far smaller and more frequent than the share's
    // reports (nginx's own rate limit sends a burst a second). Its part is too short to be
    // kept when it is cut.
    const std::string slow = noise(256 << 10, 3);
    ScriptServer trickle{[this](ScriptServer::Exchange& exchange) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(slow.size()) +
            "\r\nConnection: close\r\n\r\n";
        if (!exchange.send(head))
            return;
        for (std::size_t at = 0; at < slow.size(); at += 2048)
            if (!exchange.pause(20ms) || !exchange.send(std::string_view(slow).substr(at, 2048)))
                return;
    }};
    Nginx nginx{{.serverConfig = "location = /data/slow.bin { proxy_pass " + trickle.origin() +
                                 "; proxy_buffering off; }\n"}};
};

TEST_F(PatchInBackground, TheOtherFilesKeepArrivingWhileAPatchIsApplied) {
    const auto run = update("whole", false);
    ASSERT_TRUE(run.result) << run.result.error().description << "\n" << run.log;
    // Made from its patch, not fetched whole after a failure.
    EXPECT_THAT(run.log, HasSubstr("1 file comes as a patch"));
    EXPECT_THAT(run.log, Not(HasSubstr("failed")));
    auto expected = treeOf(v2);
    expected[".version"] = "2";
    expected[".bundle"] = stampOf(exe);
    expected[".manifest"] = readFile(nginx.root() / "version.json");
    EXPECT_TRUE(treeOf(root / "data-whole/game") == expected);
    // Reports come at most about thirty times a second, and only from a thread that is free
    // to drive the transfers: none at all came while the application held it.
    EXPECT_GE(run.risesWhileApplying, 3)
        << "over " << std::chrono::duration<double>(run.applying).count() << " s of applying";
}

TEST_F(PatchInBackground, ASkipEndsTheApplicationAtOnceAndLeavesNothingOfIt) {
    // How long the application takes here, to judge the skip's promptness against.
    const auto whole = update("whole", false);
    ASSERT_TRUE(whole.result) << whole.result.error().description;
    ASSERT_GT(whole.applying, 100ms);

    const auto run = update("skipped", true);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind, updater::Error::Kind::cancelled)
        << run.result.error().description;
    EXPECT_LT(run.stopToEnd, whole.applying / 2)
        << std::chrono::duration<double>(run.stopToEnd).count() << " s after the skip, against "
        << std::chrono::duration<double>(whole.applying).count() << " s of applying";
    const fs::path dir = root / "data-skipped";
    EXPECT_FALSE(fs::exists(dir / "game.new"));
    EXPECT_FALSE(fs::exists(dir / "game"));
    // Neither the patch nor what it was making is kept; the file it starts from is whole.
    const std::string made = digestOf(readFile(v2 / "data/pack.bin"));
    if (fs::exists(dir / "downloads"))
        for (const auto& entry : fs::directory_iterator(dir / "downloads"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(made)) << entry.path();
    EXPECT_EQ(fs::file_size(v1 / "data/pack.bin"), packSize);
}

} // namespace
} // namespace vantorix::test
