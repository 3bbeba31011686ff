// Releases that vantorix-publish stored as objects, installed by the updater from real servers:
// a folder behind nginx and a bucket, a publish that lands while a player is still updating, an
// edge cache in front of the origin, and pruning while a player holds an older manifest. What
// the servers were asked for is read from their own request logs.
#include "../publish/s3_server.hpp"
#include "nginx.hpp"
#include "patch_helpers.hpp"
#include "update_helpers.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::Error;
using updater::Updater;

constexpr const char* objectsFolder = "objects/";

// The documents a launcher reads beside the files; anything else it asks for by name is a file
// fetched by its path.
bool isReleaseDocument(const std::string& relative) {
    return relative == "version.json" || relative == "version.json.sig" ||
           relative == ".patches/index.json";
}

// Each distinct content of `tree` under its object path.
std::set<std::string> objectPathsOf(const Tree& tree) {
    std::set<std::string> paths;
    for (const auto& [path, bytes] : tree)
        paths.insert(release::objectPath(objectsFolder, digestOf(bytes)));
    return paths;
}

// What the live folder holds besides its markers and the kept manifest.
Tree gameFiles(const fs::path& live) {
    Tree files = snapshot(live).value_or(Tree{});
    std::erase_if(files, [](const auto& entry) { return entry.first.starts_with("."); });
    return files;
}

// An update as the launcher runs one, each step checked: the version it installed.
std::expected<std::string, Error> install(const Updater& updater, const release::Release& found,
                                          std::function<void(double)> fraction = {}) {
    const auto changed = updater.changed(found.manifest);
    if (!changed)
        return std::unexpected(Error{Error::Kind::cancelled, "change detection stopped"});
    if (auto applied = updater.apply(found, *changed, {}, {}, std::move(fraction)); !applied)
        return std::unexpected(applied.error());
    return found.manifest.version;
}

std::expected<std::string, Error> update(const Updater& updater) {
    const auto found = updater.check();
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return std::unexpected(Error{Error::Kind::badServerResponse, "no update was found"});
    return install(updater, **found);
}

// Players' launchers with nothing shipped: everything a release holds comes from the server.
class Players {
  public:
    Players() { writeFile(root_ / "launcher", "the launcher"); }

    Updater player(const std::string& name, const std::string& source) const {
        return Updater(root_ / "nothing-shipped", root_ / name, source,
                       std::make_shared<platform::FileManager>(), root_ / "launcher");
    }
    const fs::path& work() const { return root_.path(); }

  private:
    TempFolder root_;
};

// The requests in nginx's log from entry `from` on, once at least `from + count` are there, as
// paths relative to `prefix`.
std::vector<std::string> nginxRequests(const fs::path& log, std::size_t from, std::size_t count,
                                       const std::string& prefix = "/") {
    std::vector<std::string> paths;
    const auto requests = loggedRequests(log, from + count);
    for (std::size_t i = from; i < requests.size(); ++i)
        if (requests[i].path.starts_with(prefix))
            paths.push_back(requests[i].path.substr(prefix.size()));
    return paths;
}

std::map<std::string, int> tally(const std::vector<std::string>& paths) {
    std::map<std::string, int> counts;
    for (const auto& path : paths)
        ++counts[path];
    return counts;
}

// Where a release is published and the launcher reads it: a folder that nginx serves, or a
// bucket of s3rver that anyone may read.
class Origin {
  public:
    virtual ~Origin() = default;
    virtual void publish(const fs::path& work, const std::string& version, const Tree& tree) = 0;
    virtual std::string source() const = 0;
    // Every GET of the release so far, relative to its root, in order.
    virtual std::vector<std::string> requests(std::size_t atLeast) const = 0;
};

class FolderOrigin : public Origin {
  public:
    void publish(const fs::path& work, const std::string& version, const Tree& tree) override {
        publishTree(work, nginx_.root(), version, tree, {"--layout", "objects"});
    }
    std::string source() const override { return nginx_.origin(); }
    std::vector<std::string> requests(std::size_t atLeast) const override {
        return nginxRequests(nginx_.accessLog(), 0, atLeast);
    }

  private:
    Nginx nginx_;
};

class BucketOrigin : public Origin {
  public:
    explicit BucketOrigin(std::unique_ptr<S3Server> server) : server_(std::move(server)) {
        // publishTree runs vantorix-publish with this process's environment.
        for (const auto& [name, value] : server_->credentials())
            ::setenv(name.c_str(), value->c_str(), 1);
    }
    ~BucketOrigin() override {
        for (const auto& [name, value] : server_->credentials())
            ::unsetenv(name.c_str());
    }
    void publish(const fs::path& work, const std::string& version, const Tree& tree) override {
        publishTree(work, "s3://" + server_->bucket() + "/game", version, tree,
                    {"--layout", "objects", "--endpoint", server_->endpoint()});
    }
    std::string source() const override {
        return server_->endpoint() + "/" + server_->bucket() + "/game";
    }
    std::vector<std::string> requests(std::size_t atLeast) const override {
        const std::string prefix = "/" + server_->bucket() + "/game/";
        const auto anonymousGets = [&](const std::vector<nlohmann::json>& log) {
            std::vector<std::string> paths;
            for (const auto& entry : log)
                if (entry["event"] == "end" && entry["method"] == "GET" &&
                    entry["path"].get<std::string>().starts_with(prefix))
                    paths.push_back(entry["path"].get<std::string>().substr(prefix.size()));
            return paths;
        };
        server_->waitForRequests(
            [&](const auto& log) { return anonymousGets(log).size() >= atLeast; }, 5s);
        return anonymousGets(server_->requests());
    }

  private:
    std::unique_ptr<S3Server> server_;
};

enum class Store { folder, bucket };

class ObjectReleaseFrom : public ::testing::TestWithParam<Store> {};

// Release 2 keeps a file, changes one, drops one and adds two paths that share one new content.
TEST_P(ObjectReleaseFrom, FetchesEachObjectOnceAndNoFileByItsPath) {
    std::unique_ptr<Origin> origin;
    if (GetParam() == Store::folder) {
        origin = std::make_unique<FolderOrigin>();
    } else {
        std::string why;
        S3Server::Options options;
        options.publicRead = true;
        auto server = S3Server::start(options, why);
        if (!server)
            GTEST_SKIP() << why;
        origin = std::make_unique<BucketOrigin>(std::move(server));
    }
    Players players;
    const Tree v1{{"index.html", "<p>1</p>"},
                  {"js/app.js", "app"},
                  {"data/level.bin", noise(200'000, 1)},
                  {"data/old.txt", "old"}};
    const Tree v2{{"index.html", "<p>2</p>"},
                  {"js/app.js", "app"},
                  {"data/a.bin", noise(300'000, 2)},
                  {"data/copy-of-a.bin", noise(300'000, 2)}};
    const Updater player = players.player("data", origin->source());

    // What the player asked for during each update; the publisher's own requests fall between.
    std::vector<std::string> asked;
    for (const auto& [version, tree] : {std::pair{"1", v1}, std::pair{"2", v2}}) {
        SCOPED_TRACE("release " + std::string(version));
        origin->publish(players.work(), version, tree);
        const std::size_t before = origin->requests(0).size();
        const auto installed = update(player);
        ASSERT_TRUE(installed) << installed.error().description;
        EXPECT_EQ(*installed, version);
        EXPECT_EQ(gameFiles(player.live()), tree);
        const auto requests = origin->requests(before + objectPathsOf(tree).size());
        asked.insert(asked.end(), requests.begin() + before, requests.end());
    }

    std::set<std::string> fetched;
    for (const auto& path : asked) {
        if (isReleaseDocument(path))
            continue;
        EXPECT_TRUE(path.starts_with(objectsFolder)) << path << " was fetched by its path";
        EXPECT_TRUE(fetched.insert(path).second) << path << " was fetched twice";
    }
    // Release 2 brought only what release 1 lacked.
    std::set<std::string> expected = objectPathsOf(v1);
    expected.merge(objectPathsOf(v2));
    EXPECT_EQ(fetched, expected);
}

INSTANTIATE_TEST_SUITE_P(, ObjectReleaseFrom, ::testing::Values(Store::folder, Store::bucket),
                         [](const auto& info) {
                             return info.param == Store::folder ? "Folder" : "Bucket";
                         });

// A release of many files that nginx sends slowly, so that an update of it takes seconds.
Tree slowRelease(unsigned seed) {
    Tree tree;
    for (int i = 0; i < 18; ++i)
        tree["data/part-" + std::to_string(i) + ".bin"] = noise(96 * 1024, seed * 100 + i);
    return tree;
}

// The next release is published into the same folder while a player's update of the one before
// is still downloading. By digest, the objects the player wants stay as they were; by path,
// the files change under the download and it cannot verify them.
TEST(ObjectRelease, APublishDuringAnUpdateLeavesItsFilesAlone) {
    struct Case {
        std::string layout;
        bool installs;
    };
    for (const Case& row : {Case{"objects", true}, Case{"paths", false}}) {
        SCOPED_TRACE("--layout " + row.layout);
        // 64 KiB/s a transfer, six at once: 1.7 MB take four or five seconds.
        Nginx nginx({.serverConfig = "location / { limit_rate 64k; }\n"
                                     "location = /version.json { }\n"});
        Players players;
        const Tree v1 = slowRelease(1);
        publishTree(players.work(), nginx.root(), "1", v1, {"--layout", row.layout});
        const Updater player = players.player("data", nginx.origin());
        const auto found = player.check();
        ASSERT_TRUE(found && *found);

        std::promise<void> started;
        std::atomic<bool> told = false;
        auto updating = std::async(std::launch::async, [&] {
            return install(player, **found, [&](double) {
                if (!told.exchange(true))
                    started.set_value();
            });
        });
        ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
        publishTree(players.work(), nginx.root(), "2", slowRelease(2), {"--layout", row.layout});
        ASSERT_EQ(updating.wait_for(0s), std::future_status::timeout)
            << "the update was over before release 2 was published";

        const auto installed = updating.get();
        if (row.installs) {
            ASSERT_TRUE(installed) << installed.error().description;
            EXPECT_EQ(*installed, "1");
            EXPECT_EQ(gameFiles(player.live()), v1);
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().kind, Error::Kind::badServerResponse)
                << installed.error().description;
            EXPECT_FALSE(fs::exists(player.live())) << "a live folder of mixed releases";
        }
    }
}

// The studio's origin sends what the README asks of a web server in front of a folder: objects
// may be kept for a year, everything else must be asked for again.
const std::string originHeaders =
    "location ~ ^/[^/]+/objects/ {\n"
    "  add_header Cache-Control \"public, max-age=31536000, immutable\";\n"
    "}\n"
    "location / { add_header Cache-Control \"no-cache\"; }\n";

// An edge cache in front of the origin, as a CDN is: it keeps what the origin's Cache-Control
// lets it keep, and asks the origin once for an object many players want at the same moment.
// nginx holds every request for an address behind the lock, cacheable or not, and lets the
// next one through only some 500 ms after the first is answered: ten players' requests for
// version.json would queue for seconds behind it. So the lock is only where the origin says
// the edge may keep the answer. `extra` comes before the other locations.
Nginx::Options edgeOf(const Nginx& origin, const fs::path& cache, const std::string& extra = {}) {
    const std::string upstream = "  proxy_pass http://127.0.0.1:" + std::to_string(origin.port()) +
                                 ";\n  proxy_cache edge;\n  proxy_cache_valid 200 10m;\n";
    return {.serverConfig = extra + "location ~ ^/[^/]+/objects/ {\n" + upstream +
                            "  proxy_cache_lock on;\n}\n" + "location / {\n" + upstream + "}\n",
            .httpConfig =
                "proxy_cache_path " + cache.string() + " levels=1:2 keys_zone=edge:4m;\n"};
}

Tree edgeRelease() {
    return {{"index.html", "<p>edge</p>"},
            {"js/app.js", "app"},
            {"js/vendor.js", "vendor"},
            {"data/a.bin", noise(200'000, 7)},
            {"data/copy-of-a.bin", noise(200'000, 7)},
            {"data/b.bin", noise(150'000, 8)}};
}

// Ten players update at once through the edge. By digest, the origin hands out each object
// once however many players want it; by path, with no-cache, it sends every file to every one.
TEST(ObjectRelease, TenPlayersBehindAnEdgeCache) {
    constexpr int playerCount = 10;
    Nginx origin({.serverConfig = originHeaders});
    TempFolder cache;
    Nginx edge(edgeOf(origin, cache.path()));
    Players players;
    const Tree tree = edgeRelease();

    for (const std::string layout : {"objects", "paths"}) {
        SCOPED_TRACE("--layout " + layout);
        publishTree(players.work(), origin.root() / layout, "1", tree, {"--layout", layout});
        const std::size_t before = loggedRequests(origin.accessLog(), 0).size();
        std::vector<std::future<std::expected<std::string, Error>>> updates;
        std::vector<Updater> updaters;
        for (int i = 0; i < playerCount; ++i)
            updaters.push_back(
                players.player(layout + "-" + std::to_string(i), edge.origin() + "/" + layout));
        for (const auto& updater : updaters)
            updates.push_back(std::async(std::launch::async, [&] { return update(updater); }));
        for (std::size_t i = 0; i < updaters.size(); ++i) {
            const auto installed = updates[i].get();
            ASSERT_TRUE(installed) << installed.error().description;
            EXPECT_EQ(gameFiles(updaters[i].live()), tree);
        }

        std::map<std::string, int> expected{{"version.json", playerCount}};
        if (layout == "objects") {
            for (const auto& path : objectPathsOf(tree))
                expected[path] = 1;
        } else {
            for (const auto& [path, bytes] : tree)
                expected[path] = playerCount;
        }
        std::size_t total = 0;
        for (const auto& [path, count] : expected)
            total += count;
        auto asked = tally(nginxRequests(origin.accessLog(), before, total, "/" + layout + "/"));
        asked.erase(".patches/index.json"); // asked for by the players who found a patch useful
        EXPECT_EQ(asked, expected);
    }
}

// An edge that keeps version.json although the origin says no-cache serves players the release
// before the one just published. By digest that release is still whole at the origin and the
// player ends on it; by path its files are gone, and the update fails before it swaps anything.
TEST(ObjectRelease, AStaleManifestAtTheEdgeStillInstallsWhole) {
    struct Case {
        std::string layout;
        bool installs;
    };
    Nginx origin({.serverConfig = originHeaders});
    TempFolder cache;
    Nginx edge(edgeOf(origin, cache.path(),
                      "location ~ /version\\.json$ {\n"
                      "  proxy_pass http://127.0.0.1:" +
                          std::to_string(origin.port()) +
                          ";\n  proxy_cache edge;\n  proxy_ignore_headers Cache-Control;\n"
                          "  proxy_cache_valid 200 1h;\n}\n"));
    Players players;
    const Tree v1 = edgeRelease();
    Tree v2 = v1;
    v2["js/app.js"] = "app 2";
    v2["data/b.bin"] = noise(150'000, 9);

    for (const Case& row : {Case{"objects", true}, Case{"paths", false}}) {
        SCOPED_TRACE("--layout " + row.layout);
        const fs::path out = origin.root() / row.layout;
        const std::string source = edge.origin() + "/" + row.layout;
        publishTree(players.work(), out, "1", v1, {"--layout", row.layout});
        ASSERT_EQ(update(players.player(row.layout + "-early", source)), "1");
        publishTree(players.work(), out, "2", v2, {"--layout", row.layout});

        const Updater late = players.player(row.layout + "-late", source);
        const auto installed = update(late);
        if (row.installs) {
            ASSERT_TRUE(installed) << installed.error().description;
            EXPECT_EQ(*installed, "1");
            EXPECT_EQ(readFile(late.live() / ".version"), "1");
            EXPECT_EQ(gameFiles(late.live()), v1);
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().kind, Error::Kind::badServerResponse)
                << installed.error().description;
            EXPECT_FALSE(fs::exists(late.live()));
        }
    }
}

// Release 3 goes out and the studio prunes to the last two releases while players are part way
// through updates: the one who checked release 2 still installs it whole; the one who checked
// release 1 before release 2 came finds its own objects gone, and the update fails without
// touching the live folder.
TEST(ObjectRelease, PruningKeepsWhatAHeldReleaseNeeds) {
    Nginx nginx;
    Players players;
    std::vector<Tree> releases;
    for (int i = 1; i <= 3; ++i)
        releases.push_back({{"index.html", "<p>" + std::to_string(i) + "</p>"},
                            {"data/shared.bin", noise(100'000, 1)},
                            {"data/own.bin", noise(100'000, 10 + i)}});
    const auto publishRelease = [&](int number) {
        publishTree(players.work(), nginx.root(), std::to_string(number), releases[number - 1],
                    {"--layout", "objects"});
        ASSERT_EQ(runProgram({VANTORIX_PUBLISH, "--prune", nginx.root().string(), "--keep", "2"}),
                  0);
    };

    publishRelease(1);
    const Updater early = players.player("early", nginx.origin());
    const auto first = early.check();
    ASSERT_TRUE(first && *first);
    publishRelease(2);
    const Updater late = players.player("late", nginx.origin());
    const auto second = late.check();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->manifest.version, "2");
    publishRelease(3);
    EXPECT_FALSE(fs::exists(
        nginx.root() / release::objectPath(objectsFolder, digestOf(releases[0]["data/own.bin"]))))
        << "pruning kept release 1's own object: the test shows nothing";

    const auto installed = install(late, **second);
    ASSERT_TRUE(installed) << installed.error().description;
    EXPECT_EQ(gameFiles(late.live()), releases[1]);
    EXPECT_EQ(readFile(late.live() / ".version"), "2");

    const auto failed = install(early, **first);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::badServerResponse) << failed.error().description;
    EXPECT_FALSE(fs::exists(early.live()));
}

} // namespace
} // namespace vantorix::test
