// An update fetched ahead while the game plays: gently (two files at once, within the rate
// limit), into the download store only, with the live folder untouched; the next apply of the
// same release then asks the server for nothing.
#include "nginx.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using updater::Updater;

constexpr std::size_t KiB = 1024;

// One request as the fixture's nginx logs it: on which connection, when it began and ended
// (seconds), and how many body bytes went out.
struct Served {
    long connection = 0;
    double began = 0, ended = 0;
    std::uint64_t bytes = 0;
    std::string path;
};

// The requests logged, once there are at least `count` or a few seconds have passed: nginx
// logs a request a moment after its last byte went out.
std::vector<Served> served(const fs::path& log, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
        std::vector<Served> requests;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            Served one;
            double took = 0;
            fields >> one.connection >> one.ended >> took >> one.bytes >> one.path;
            one.began = one.ended - took;
            requests.push_back(one);
        }
        if (requests.size() >= count || std::chrono::steady_clock::now() > deadline)
            return requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class FetchAhead : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(exe, "the launcher");
        // Version 1 is live; version 2 changes six files and adds nothing else.
        plant(bundled, v1);
        plant(live, v1);
        writeFile(live / ".version", "1");
        writeFile(live / ".bundle", stampOf(exe));
        for (int i = 0; i < 6; ++i)
            v2["data/part" + std::to_string(i) + ".bin"] = noise(size, 10 + i);
        v2["index.html"] = "<p>1</p>";
        plant(nginx.root(), v2);
    }

    Updater updater() const {
        return Updater(bundled, dir, nginx.origin(), std::make_shared<platform::FileManager>(),
                       exe);
    }

    fs::path timedLog() const { return nginx.accessLog().parent_path() / "timed.log"; }

    static constexpr std::size_t size = 512 * KiB;
    Tree v1{{"index.html", "<p>1</p>"}};
    Tree v2;
    // Every request with its connection, its end, its duration and its size.
    Nginx nginx{{.serverConfig = "access_log @DIR@/timed.log timed;\n",
                 .httpConfig = "log_format timed '$connection $msec $request_time "
                               "$body_bytes_sent $uri';\n"}};
    TempFolder root;
    const fs::path exe = root / "launcher";
    const fs::path bundled = root / "bundled";
    const fs::path dir = root / "data";
    const fs::path live = dir / "game";
};

TEST_F(FetchAhead, GoesGentlyLeavesTheLiveFolderAloneAndTheNextApplyFetchesNothing) {
    const auto manifest = manifestOf("2", v2);
    const std::vector<std::string> changed{"/data/part0.bin", "/data/part1.bin", "/data/part2.bin",
                                           "/data/part3.bin", "/data/part4.bin", "/data/part5.bin"};
    const auto before = snapshot(live);
    const std::uint64_t rate = 2048 * KiB;

    std::vector<std::int64_t> progress;
    const auto start = std::chrono::steady_clock::now();
    const auto fetched = updater().fetchAhead(manifest, changed,
                                              [&](std::int64_t done) { progress.push_back(done); },
                                              {}, {.transfers = 2, .bytesPerSecond = rate});
    ASSERT_TRUE(fetched) << fetched.error().description;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(snapshot(live) == before) << describe(snapshot(live));
    EXPECT_FALSE(fs::exists(dir / "game.new"));
    std::set<std::string> stored, expected;
    for (const auto& entry : fs::directory_iterator(dir / "downloads"))
        stored.insert(entry.path().filename());
    for (const auto& path : changed)
        expected.insert(manifest.files.at(path));
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(updater().downloaded(manifest, changed), changed.size());

    // Two connections at most, and the bytes no faster than the limit. Each connection may run
    // ahead by its receive buffer at the start; a quarter is plenty for that.
    const auto requests = served(timedLog(), changed.size());
    ASSERT_EQ(requests.size(), changed.size());
    std::set<long> connections;
    std::uint64_t bytes = 0;
    for (const auto& request : requests) {
        connections.insert(request.connection);
        bytes += request.bytes;
    }
    EXPECT_LE(connections.size(), 2u);
    EXPECT_EQ(bytes, 6 * size);
    EXPECT_LE(static_cast<double>(bytes) / took.count(), 1.25 * static_cast<double>(rate))
        << "over " << took.count() << " s";

    // The next start installs from the store alone.
    const auto applied = updater().apply(manifest, changed, {});
    ASSERT_TRUE(applied) << applied.error().description;
    EXPECT_EQ(served(timedLog(), changed.size() + 1).size(), changed.size());
    auto installed = v2;
    installed[".version"] = "2";
    installed[".bundle"] = stampOf(exe);
    EXPECT_TRUE(snapshot(live) == installed) << describe(snapshot(live));
    EXPECT_FALSE(fs::exists(dir / "downloads"));
}

} // namespace
} // namespace vantorix::test
