// A studio's whole loop with our own tools: it makes a signing key, its game folder ships inside
// the launcher with the public key, the next version is published and signed with the real
// vantorix-publish, served as it lies by nginx, and a player's launcher that starts on the
// shipped version updates to it. The launcher must then fetch only the files that differ, which
// holds only when the publisher's digests and the launcher's own agree on every unchanged file,
// and must take the signature the publisher made.
#include "harness.hpp"
#include "nginx.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Rgb shippedPage{30, 90, 200};
constexpr Rgb publishedPage{220, 150, 30};

// WebKit's start-up under Xvfb alone takes a few seconds.
constexpr auto startLimit = 40s;

const std::string nextVersionName = "1.1.0-rc.2";

std::string style(Rgb page) {
    return "html, body { margin: 0; height: 100%; background: rgb(" + std::to_string(page.r) +
           ", " + std::to_string(page.g) + ", " + std::to_string(page.b) + "); }\n";
}

// Bytes of every value, NULs and high bytes included, so a text-mode step anywhere shows.
std::string binary(int seed) {
    std::string bytes;
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>((i * 7 + seed) & 0xff);
    return bytes;
}

// The studio's game folder as it shipped.
Files studioGame() {
    return {
        {"index.html", "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>round trip"
                       "</title><link rel=\"stylesheet\" href=\"style.css\"></head>\n<body>"
                       "<script src=\"js/game.js\"></script></body></html>\n"},
        {"js/game.js", "document.title = 'round trip ' + document.title.length;\n"},
        {"style.css", style(shippedPage)},
        {"data/level1.json", "{\"shards\": 4}\n"},
        {"assets/tone.bin", binary(0)},
    };
}

// What the studio changes and adds for the next version: a new page colour, changed data and
// sound, a new level and a new nested folder. index.html and js/game.js stay as they were.
Files studioChanges() {
    return {
        {"style.css", style(publishedPage)},
        {"data/level1.json", "{\"shards\": 9}\n"},
        {"data/level2.json", "{\"shards\": 16}\n"},
        {"assets/tone.bin", binary(101)},
        {"levels/bonus/stage.json", "{\"bonus\": true}\n"},
    };
}

bool pageShows(const Screenshot& shot, Rgb page) {
    return shot.at(1000, 600).near(page) && shot.at(640, 372).near(page) &&
           shot.at(400, 650).near(page);
}

std::string lastScreen(const Xvfb& x) {
    const Screenshot shot = x.screenshot();
    const Rgb c = shot.at(1000, 600);
    return "last screen at (1000,600): " + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
           std::to_string(c.b);
}

// vantorix-publish run to its end; its exit status, with what it printed.
struct Published {
    std::optional<int> status;
    std::string output;
};

Published publish(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", VANTORIX_PUBLISH});
    Child tool(arguments, {}, true);
    Published result;
    result.output = tool.readAll(Clock::now() + 60s).value_or("(no end of output)");
    result.status = tool.wait(Clock::now() + 10s);
    return result;
}

// How many times nginx was asked for `target`.
std::size_t requests(const Nginx& server, const std::string& target) {
    std::istringstream log(readFile(server.accessLog()));
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);)
        count += line.find("\"GET " + target + " ") != std::string::npos ? 1 : 0;
    return count;
}

// Closes the launcher's window as a player would and waits for the process to end.
std::optional<int> closeWindow(const Xvfb& x, Launcher& launcher) {
    const auto windows = waitForWindows(x, 1, 5s);
    if (!windows || !pressKeys(x, windows->front(), "ctrl+w"))
        return std::nullopt;
    return launcher.wait(10s);
}

TEST(RoundTrip, APublishedVersionServedByNginxUpdatesALauncherOnTheShippedOne) {
    TempFolder studio;
    const fs::path shippedFolder = studio / "game-1.0";
    const fs::path nextFolder = studio / "game-1.1";
    const fs::path out = studio / "out";
    writeTree(shippedFolder, studioGame());
    fs::copy(shippedFolder, nextFolder, fs::copy_options::recursive);
    writeTree(nextFolder, studioChanges());

    const Published key = publish({"--new-key", (studio / "key").string()});
    ASSERT_EQ(key.status, 0) << key.output;
    const Published run = publish({nextFolder.string(), out.string(), "--version", nextVersionName,
                                   "--sign", (studio / "key/private-key.pem").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    Files published = readTree(out);
    ASSERT_EQ(published.erase("version.json"), 1u) << run.output;
    ASSERT_EQ(published.erase("version.json.sig"), 1u) << run.output;
    ASSERT_EQ(published, readTree(nextFolder)) << "the published tree is not the game folder";

    // The server's root is the publisher's output folder itself, as an upload would leave it.
    Nginx server({.serverConfig = "    location / { root " + out.string() + "; }\n"});
    Xvfb x;
    Install install(readTree(shippedFolder));
    // Where the build puts the keys it was given.
    writeFile(install.root() / "share/vantorix/keys/1-public-key.pem",
              readFile(studio / "key/public-key.pem"));

    {
        Launcher launcher(x, install, server.origin(), "first");
        ASSERT_TRUE(launcher.waitForLog("[update] now on " + nextVersionName, startLimit + 20s))
            << launcher.log();
        ASSERT_TRUE(waitForScreen(
            x, [](const Screenshot& s) { return pageShows(s, publishedPage); }, 10s))
            << lastScreen(x) << "\n"
            << launcher.log();
        const std::vector<std::string> expected{"[update] " + server.origin() + " -> " +
                                                    nextVersionName + ": 5 changed file(s)",
                                                "[update] now on " + nextVersionName};
        EXPECT_EQ(launcher.updateLines(), expected) << launcher.log();
        EXPECT_EQ(closeWindow(x, launcher), 0) << launcher.log();
    }

    // The live folder holds exactly what the update brought, with the two markers and the
    // manifest and signature it was installed from; laid over the shipped copy, which is how
    // the launcher serves it, it is the published tree.
    Files live = readTree(install.live());
    EXPECT_EQ(live[".version"], nextVersionName);
    EXPECT_EQ(live[".bundle"], install.stamp());
    EXPECT_EQ(live[".manifest"], readFile(out / "version.json"));
    EXPECT_EQ(live[".signature"], readFile(out / "version.json.sig"));
    // The floor belongs to the key that signed: the id --new-key printed.
    const std::string made = "made the Ed25519 key ";
    const std::string keyId = key.output.substr(key.output.find(made) + made.size(), 16);
    EXPECT_EQ(readFile(install.data() / "update-sequence"), keyId + " 1\n");
    for (const char* marker : {".version", ".bundle", ".manifest", ".signature"})
        live.erase(marker);
    EXPECT_EQ(live, studioChanges());
    Files served = readTree(install.root() / "share/vantorix/game");
    for (const auto& [path, bytes] : live)
        served[path] = bytes;
    EXPECT_EQ(served, published);
    EXPECT_FALSE(fs::exists(install.data() / "game.new"));
    EXPECT_FALSE(fs::exists(install.data() / "game.old"));

    for (const auto& [path, bytes] : published) {
        const std::size_t expected = studioChanges().contains(path) ? 1 : 0;
        EXPECT_EQ(requests(server, "/" + path), expected) << path;
    }
    EXPECT_EQ(requests(server, "/version.json"), 1u);
    EXPECT_EQ(requests(server, "/version.json.sig"), 1u);

    // A second launch finds the same version on the server: no update, and the new page.
    const Files liveAfterUpdate = readTree(install.live());
    {
        Launcher launcher(x, install, server.origin(), "second");
        ASSERT_TRUE(waitForScreen(
            x, [](const Screenshot& s) { return pageShows(s, publishedPage); }, startLimit))
            << lastScreen(x) << "\n"
            << launcher.log();
        // The page waits for the check, so the check has been made by now.
        EXPECT_EQ(requests(server, "/version.json"), 2u);
        EXPECT_EQ(requests(server, "/version.json.sig"), 2u);
        EXPECT_TRUE(launcher.updateLines().empty()) << launcher.log();
        EXPECT_EQ(closeWindow(x, launcher), 0) << launcher.log();
    }
    EXPECT_EQ(readTree(install.live()), liveAfterUpdate);
    for (const auto& [path, bytes] : studioChanges())
        EXPECT_EQ(requests(server, "/" + path), 1u) << path;
}

} // namespace
} // namespace vantorix::test
