// A skipped update goes on while the game plays: through the real launcher under Xvfb and nginx
// as the update server, with the pack slowed down so that the skip comes in the middle of it.
#include "harness.hpp"
#include "nginx.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Rgb earlierPage{90, 60, 200};
constexpr Rgb updatedPage{40, 160, 90};
constexpr std::size_t MiB = std::size_t{1} << 20;
// WebKit's start-up under Xvfb alone takes a few seconds.
constexpr auto startLimit = 40s;

Files game(Rgb page) {
    std::ostringstream css;
    css << "html, body { margin: 0; height: 100%; background: rgb(" << page.r << ", " << page.g
        << ", " << page.b << "); }\n";
    return {{"index.html", "<!doctype html>\n<html><head><meta charset=\"utf-8\"><link "
                           "rel=\"stylesheet\" href=\"style.css\"></head><body></body></html>\n"},
            {"style.css", css.str()}};
}

bool pageShows(const Screenshot& shot, Rgb page) {
    return shot.at(1000, 600).near(page) && shot.at(640, 400).near(page) &&
           shot.at(200, 650).near(page);
}

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// One request in the fixture's log: when it ended, how long it took (seconds), its status, the
// body bytes sent and its path.
struct Served {
    double ended = 0, took = 0;
    int status = 0;
    std::uint64_t bytes = 0;
    std::string path;
};

std::vector<Served> served(const fs::path& log) {
    std::vector<Served> requests;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Served one;
        fields >> one.ended >> one.took >> one.status >> one.bytes >> one.path;
        requests.push_back(one);
    }
    return requests;
}

// A folder's files by their digests, which a failure can print.
std::map<std::string, std::string> digests(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& [path, bytes] : readTree(folder))
        found[path] = sha256Hex(bytes);
    return found;
}

std::size_t countOf(const std::vector<Served>& requests, const std::string& path,
                    std::size_t from = 0) {
    std::size_t count = 0;
    for (std::size_t i = from; i < requests.size(); ++i)
        count += requests[i].path == path ? 1 : 0;
    return count;
}

TEST(BackgroundUpdate, ASkippedUpdateFinishesWhileTheGamePlaysAndInstallsAtTheNextStart) {
    Xvfb x;
    Install install(game({200, 40, 90}));
    // An earlier update is live; the next one changes its style and adds a pack that the
    // server sends at 1 MiB/s.
    Files live = game(earlierPage);
    live[".version"] = "1";
    live[".bundle"] = install.stamp();
    writeTree(install.live(), live);
    Files next = game(updatedPage);
    const std::string pack = noise(8 * MiB, 7);
    next["data/pack.bin"] = pack;
    Nginx nginx({.serverConfig = "access_log @DIR@/timed.log timed;\n"
                                 "location /data/ { limit_rate 1m; }\n",
                 .httpConfig = "log_format timed '$msec $request_time $status $body_bytes_sent "
                               "$uri';\n"});
    writeTree(nginx.root(), next);
    writeFile(nginx.root() / "version.json", manifestJson("2", next));
    const fs::path log = nginx.accessLog().parent_path() / "timed.log";
    // Half of what the server gives, so that the launcher's own limit is what shows.
    const std::uint64_t rate = 512 * 1024;
    writeFile(install.settings(), "[Defaults]\nBackgroundRateLimit=512\n");
    const auto before = digests(install.live());

    // Presses Escape once the pack has been coming for a while, and waits for the game.
    const auto skipMidway = [&](Launcher& launcher, Clock::duration after) {
        ASSERT_TRUE(launcher.waitForLog("2 changed file(s)", startLimit)) << launcher.log();
        std::this_thread::sleep_for(after);
        const auto windows = waitForWindows(x, 1, 5s);
        ASSERT_TRUE(windows);
        ASSERT_TRUE(pressKeys(x, windows->front(), "Escape"));
        const auto shot = waitForScreen(
            x, [](const Screenshot& s) { return pageShows(s, earlierPage); }, 10s);
        ASSERT_TRUE(shot) << launcher.log();
        ASSERT_TRUE(launcher.waitForLog("file(s) in the background while the game plays", 5s))
            << launcher.log();
    };

    // Ctrl+W, as a player closes the window, and the launcher ends cleanly.
    const auto quit = [&](Launcher& launcher) {
        const auto windows = waitForWindows(x, 1, 5s);
        ASSERT_TRUE(windows);
        ASSERT_TRUE(pressKeys(x, windows->front(), "ctrl+w"));
        ASSERT_EQ(launcher.wait(10s), 0) << launcher.log();
    };

    {
        SCOPED_TRACE("launch 1: skip, then quit while the pack comes in the background");
        Launcher launcher(x, install, nginx.origin());
        skipMidway(launcher, 1500ms);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(digests(install.live()), before);
        ASSERT_NO_FATAL_FAILURE(quit(launcher));
    }
    const auto firstLaunch = served(log);
    EXPECT_EQ(countOf(firstLaunch, "/style.css"), 1u);
    const auto part = install.data() / "downloads" / (sha256Hex(pack) + ".part");
    ASSERT_TRUE(fs::exists(part));
    EXPECT_GE(fs::file_size(part), MiB);

    {
        SCOPED_TRACE("launch 2: skip again, and the rest comes while the game plays");
        Launcher launcher(x, install, nginx.origin());
        skipMidway(launcher, 500ms);
        // The live folder stays as it was throughout.
        // The pack's part grows no faster than the limit: what the launcher takes in, which
        // on loopback the server's log cannot show, its send buffer being megabytes deep.
        std::vector<std::pair<Clock::time_point, std::uintmax_t>> growth;
        const auto deadline = Clock::now() + 60s;
        while (!launcher.waitForLog("[update] 2 downloaded: it installs at the next start", 0s) &&
               Clock::now() < deadline) {
            EXPECT_EQ(digests(install.live()), before);
            std::error_code error;
            if (const auto size = fs::file_size(part, error); !error)
                growth.emplace_back(Clock::now(), size);
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_GE(growth.size(), 10u) << "the pack came too fast to be measured";
        const std::chrono::duration<double> span = growth.back().first - growth.front().first;
        const auto grew = static_cast<double>(growth.back().second - growth.front().second);
        EXPECT_LE(grew / span.count(), 1.25 * static_cast<double>(rate))
            << grew << " bytes in " << span.count() << " s";
        ASSERT_TRUE(launcher.waitForLog("[update] 2 downloaded", 0s)) << launcher.log();
        EXPECT_EQ(digests(install.live()), before);
        ASSERT_NO_FATAL_FAILURE(quit(launcher));
    }
    const auto secondLaunch = served(log);
    // The style came once in all, and the pack only in pieces that carry on from each other.
    EXPECT_EQ(countOf(secondLaunch, "/style.css"), 1u);
    std::uint64_t packBytes = 0;
    for (std::size_t i = 0; i < secondLaunch.size(); ++i) {
        const auto& request = secondLaunch[i];
        if (request.path != "/data/pack.bin")
            continue;
        packBytes += request.bytes;
        if (i >= firstLaunch.size())
            EXPECT_EQ(request.status, 206) << "the pack started over in launch 2";
    }
    EXPECT_LT(packBytes, pack.size() + 2 * MiB) << "more than the pack was fetched";
    {
        SCOPED_TRACE("launch 3: installs from the store alone");
        Launcher launcher(x, install, nginx.origin());
        const auto shot = waitForScreen(
            x, [](const Screenshot& s) { return pageShows(s, updatedPage); }, startLimit);
        ASSERT_TRUE(shot) << launcher.log();
        EXPECT_TRUE(launcher.waitForLog("[update] now on 2", 5s)) << launcher.log();
        const auto lines = launcher.updateLines();
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      "[update] " + nginx.origin() + " -> 2: 2 changed file(s)",
                      "[update] 2 of 2 changed file(s) already downloaded", "[update] now on 2"}))
            << launcher.log();
    }
    const auto thirdLaunch = served(log);
    ASSERT_GT(thirdLaunch.size(), secondLaunch.size());
    for (std::size_t i = secondLaunch.size(); i < thirdLaunch.size(); ++i)
        EXPECT_EQ(thirdLaunch[i].path, "/version.json") << "a game file was fetched again";
    EXPECT_EQ(sha256Hex(readFile(install.live() / "data/pack.bin")), sha256Hex(pack));
    EXPECT_FALSE(fs::exists(install.data() / "downloads"));
}

} // namespace
} // namespace vantorix::test
