// An update keeps a reserve free on the data folder's file system. Each test gets a small
// tmpfs of its own (the tests run as root), so that the space it fills is its own and no other
// program's writes move the figures.
#include "nginx.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/download.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/mount.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = updater::Error::Kind;
using Result = std::expected<void, updater::Error>;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::string outcome(const Result& result) {
    return result ? "success" : result.error().description;
}

// A head for a 200 answer, with a Content-Length or without one (the body then ends with the
// connection).
std::string head(std::optional<std::uint64_t> length) {
    return "HTTP/1.1 200 OK\r\n" +
           (length ? "Content-Length: " + std::to_string(*length) + "\r\n" : std::string()) +
           "Connection: close\r\n\r\n";
}

// Sends 1 MiB pieces until the client goes.
void sendForEver(ScriptServer::Exchange& exchange) {
    const std::string piece(MiB, 'x');
    while (exchange.send(piece)) {
    }
}

class DiskSpace : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        if (mounted)
            ::umount2(disk.c_str(), MNT_DETACH);
    }

    TempFolder root;
    const fs::path disk = root / "disk"; // 64 MiB
    const fs::path dir = disk / "data";
    bool mounted = false;
    const platform::FileManager fm;
};

TEST_F(DiskSpace, ADownloadStopsAtTheReserve) {
    const std::string fits(8 * MiB, 'f');
    struct Case {
        const char* row;
        ScriptServer::Script answer;
        net::DiskReserve reserve;
        Kind kind; // of the failure; unused for a success
        bool succeeds = false;
    };
    const net::DiskReserve quarter{.minimum = 16 * MiB, .percent = 0};
    const Case cases[] = {
        {"a file that fits",
         [&](auto& exchange) { exchange.send(head(fits.size()) + fits); },
         quarter,
         {},
         true},
        {"a body without end and without a length",
         [](auto& exchange) {
             if (exchange.send(head(std::nullopt)))
                 sendForEver(exchange);
         },
         quarter, Kind::fileSystem},
        // Refused on its head, before a byte of it is written.
        {"an announced length past the reserve",
         [](auto& exchange) {
             if (exchange.send(head(100 * MiB)))
                 exchange.pause(60s);
         },
         quarter, Kind::fileSystem},
        // The library reads no further than the length; what it got is not the file.
        {"a body longer than its length",
         [](auto& exchange) {
             if (exchange.send(head(1000)))
                 sendForEver(exchange);
         },
         quarter, Kind::badServerResponse},
        // 90 % of 64 MiB is more than the minimum: the share of the file system counts.
        {"a file that would cross a reserve in percent",
         [&](auto& exchange) { exchange.send(head(fits.size()) + fits); },
         {.minimum = MiB, .percent = 90},
         Kind::fileSystem},
    };
    const auto manifest = manifestOf("2", {{"big.pck", fits}});
    const fs::path staging = dir / "game.new";
    for (const auto& c : cases) {
        fs::remove_all(staging);
        fs::create_directories(staging);
        ScriptServer server(c.answer);
        const updater::DownloadJob job{
            server.origin(), staging, manifest.files, fm, {.reserve = c.reserve}};
        const auto started = std::chrono::steady_clock::now();
        const auto result = updater::download(job, {.fetched = {"/big.pck"}}, {}, {});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.row;
        if (c.succeeds) {
            EXPECT_TRUE(result) << c.row << ": " << outcome(result);
            EXPECT_EQ(treeOf(staging), (Tree{{"big.pck", fits}})) << c.row;
            continue;
        }
        ASSERT_FALSE(result) << c.row;
        EXPECT_EQ(result.error().kind, c.kind) << c.row << ": " << outcome(result);
        if (c.kind == Kind::fileSystem) {
            EXPECT_TRUE(result.error().description.starts_with("not enough disk space in " +
                                                               staging.string() + ": "))
                << c.row << ": " << outcome(result);
        }
        EXPECT_TRUE(treeOf(staging).empty()) << c.row;
    }
}

TEST_F(DiskSpace, AnUpdateThatCannotFitLeavesTheLiveFolderAsItWas) {
    writeFile(root / "launcher", "the launcher");
    const std::string stamp = stampOf(root / "launcher");
    plant(dir / "game", {{"a.js", "a"}, {".version", "1"}, {".bundle", stamp}});
    const auto before = snapshot(dir / "game");
    ScriptServer server([](ScriptServer::Exchange& exchange) {
        if (exchange.send(head(std::nullopt)))
            sendForEver(exchange);
    });
    const updater::Updater updater(root / "bundled", dir, server.origin(),
                                   std::make_shared<platform::FileManager>(), root / "launcher",
                                   {.reserve = {.minimum = 16 * MiB, .percent = 0}});
    const auto manifest = manifestOf("2", {{"a.js", "a"}, {"big.pck", "never all of it"}});
    const auto result = updater.apply(manifest, {"/big.pck"}, {});
    ASSERT_FALSE(result);
    // "... 16.02 MiB needed (16 KiB for the update and 16 MiB kept free for other programs),
    // 16 MiB free"
    const auto& description = result.error().description;
    EXPECT_TRUE(description.starts_with("not enough disk space in ")) << description;
    EXPECT_NE(description.find(" needed ("), std::string::npos) << description;
    EXPECT_NE(description.find(" kept free for other programs), "), std::string::npos)
        << description;
    EXPECT_TRUE(description.ends_with(" free")) << description;
    EXPECT_EQ(snapshot(dir / "game"), before);
    EXPECT_FALSE(fs::exists(dir / "game.new"));

    // A disk already inside the reserve: not even a request.
    const updater::Updater cramped(root / "bundled", dir, server.origin(),
                                   std::make_shared<platform::FileManager>(), root / "launcher",
                                   {.reserve = {.minimum = 64 * MiB, .percent = 0}});
    const auto requests = server.requestLines().size();
    EXPECT_FALSE(cramped.apply(manifest, {"/big.pck"}, {}));
    EXPECT_EQ(server.requestLines().size(), requests);
    EXPECT_EQ(snapshot(dir / "game"), before);

    // Unchanged files that could never be copied within the reserve are linked, which takes
    // no room, so the update goes through.
    const std::string pack(30 * MiB, 'p');
    writeFile(dir / "game" / "pack.pck", pack);
    const auto keeping =
        updater.apply(manifestOf("2", {{"a.js", "a"}, {"pack.pck", pack}}), {}, {});
    ASSERT_TRUE(keeping) << keeping.error().description;
    EXPECT_EQ(readFile(dir / "game" / "pack.pck"), pack);
    EXPECT_FALSE(fs::exists(dir / "game.new"));
}

TEST_F(DiskSpace, AResumedFileNeedsRoomForItsMissingBytesOnly) {
    // 30 of 40 MiB are held from an earlier try: 34 MiB of the disk are free.
    Nginx nginx;
    const std::string pack = noise(40 * MiB, 4);
    writeFile(nginx.root() / "pack.pck", pack);
    const auto part = dir / "downloads" / (digestOf(pack) + ".part");
    writeFile(part, std::string_view(pack).substr(0, 30 * MiB));
    writeFile(root / "launcher", "the launcher");
    const auto manifest = manifestOf("2", {{"pack.pck", pack}});
    const auto update = [&](std::uint64_t reserve) {
        const updater::Updater updater(root / "bundled", dir, nginx.origin(),
                                       std::make_shared<platform::FileManager>(), root / "launcher",
                                       {.reserve = {.minimum = reserve, .percent = 0}});
        return updater.apply(manifest, {"/pack.pck"}, {});
    };

    // With 30 MiB kept free the missing 10 do not fit either; the bytes held stay.
    const auto cramped = update(30 * MiB);
    ASSERT_FALSE(cramped);
    EXPECT_TRUE(cramped.error().description.starts_with("not enough disk space in "))
        << outcome(cramped);
    EXPECT_EQ(fs::file_size(part), 30 * MiB);

    // With 16 MiB kept free, 18 MiB are left: enough for the rest, not for the whole file.
    const auto resumed = update(16 * MiB);
    ASSERT_TRUE(resumed) << outcome(resumed);
    EXPECT_TRUE(readFile(dir / "game" / "pack.pck") == pack);
    EXPECT_FALSE(fs::exists(dir / "downloads"));
}

} // namespace
} // namespace vantorix::test
