// vantorix-publish --layout objects and both, into a folder and into a bucket of s3rver, and
// --prune: what is stored where, what a second release leaves alone, the headers a bucket keeps,
// and which objects pruning removes.
#include "publish/objects.hpp"
#include "publish/s3/s3_protocol.hpp"
#include "content.hpp"
#include "release/digest.hpp"
#include "release/manifest.hpp"
#include "release/patch_index.hpp"
#include "run.hpp"
#include "s3_server.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <csignal>
#include <set>
#include <sys/stat.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Tree = std::map<std::string, std::string>;
using namespace std::chrono_literals;

std::string objectOf(const std::string& bytes) {
    return publish::objectPath(digestOf(bytes));
}

// The manifest of a release of objects, as the launcher reads it.
release::Manifest manifestOf(const std::string& version, const Tree& tree) {
    release::Manifest manifest{version, {}};
    for (const auto& [path, bytes] : tree)
        manifest.files["/" + path] = digestOf(bytes);
    manifest.objects = "objects/";
    return manifest;
}

// The objects of `tree`: object path -> content, each content once.
Tree objectsOf(const Tree& tree) {
    Tree objects;
    for (const auto& [path, bytes] : tree)
        objects[objectOf(bytes)] = bytes;
    return objects;
}

ino_t inodeOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_ino;
}

std::vector<std::string> historyVersions(const std::string& text) {
    std::vector<std::string> versions;
    const json history = json::parse(text);
    for (const auto& release : history["releases"])
        versions.push_back(release["version"]);
    return versions;
}

class ObjectsFolder : public ::testing::Test {
  protected:
    fs::path out() const { return root_ / "out"; }

    Ran publish(const Tree& tree, const std::string& version, const std::string& layout,
                const fs::path& into = {}) {
        const fs::path game = root_ / ("game-" + std::to_string(++games_));
        for (const auto& [path, bytes] : tree)
            writeFile(game / path, bytes);
        return runPublish({game.string(), (into.empty() ? out() : into).string(), "--version",
                           version, "--layout", layout});
    }

    TempFolder root_;
    int games_ = 0;
};

TEST_F(ObjectsFolder, StoresEachContentOnceByDigestAndLeavesStoredObjectsAlone) {
    const std::string pack = patterned(2 << 20, 1);
    const Tree v1 = {{"index.html", "<title>1</title>"},
                     {"js/a.js", "shared"},
                     {"js/b.js", "shared"},
                     {"data/pack.bin", pack}};
    const Ran first = publish(v1, "1", "objects");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("3 objects stored"));

    // Nothing at the paths: the objects, version.json and the history.
    Tree expected = objectsOf(v1);
    Tree tree = treeOf(out());
    const std::string history1 = tree[".releases.json"];
    EXPECT_EQ(historyVersions(history1), std::vector<std::string>{"1"});
    tree.erase(".releases.json");
    const std::string manifest1 = tree["version.json"];
    tree.erase("version.json");
    EXPECT_EQ(tree, expected);
    // The launcher's reader takes it, and the member is exactly the folder.
    EXPECT_EQ(release::parseManifest(manifest1), manifestOf("1", v1));
    EXPECT_EQ(json::parse(manifest1)["objects"], "objects/");

    std::map<std::string, ino_t> inodes;
    for (const auto& [relative, bytes] : expected)
        inodes[relative] = inodeOf(out() / relative);

    // The data pack changes a little, so it gets a patch, stored as an object too.
    std::string pack2 = pack;
    pack2.replace(1000, 6, "CHANGE");
    Tree v2 = v1;
    v2["index.html"] = "<title>2</title>";
    v2["data/pack.bin"] = pack2;
    const Ran second = publish(v2, "2", "objects");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("2 objects stored"));
    for (const auto& [relative, inode] : inodes)
        EXPECT_EQ(inodeOf(out() / relative), inode) << relative << " was written again";

    const release::Manifest manifest2 = manifestOf("2", v2);
    EXPECT_EQ(release::parseManifest(readFile(out() / "version.json")), manifest2);
    const auto index =
        release::parsePatchIndex(readFile(out() / release::patchIndexName), manifest2);
    ASSERT_TRUE(index) << index.error().description;
    const release::PatchEntry* patch = index->find("/data/pack.bin", digestOf(pack));
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->url, publish::objectPath(patch->sha256));
    const std::string patchBytes = readFile(out() / patch->url);
    EXPECT_EQ(digestOf(patchBytes), patch->sha256);
    EXPECT_EQ(patchBytes.size(), patch->size);

    for (const auto& [relative, bytes] : objectsOf(v2))
        expected[relative] = bytes;
    expected[patch->url] = patchBytes;
    tree = treeOf(out());
    const auto history = publish::parseHistory(tree[".releases.json"]);
    for (const auto name : {".releases.json", "version.json", ".patches/index.json"})
        tree.erase(name);
    EXPECT_EQ(tree, expected);

    // The second release records what it references: its files' contents and its patch.
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ(history->front(), publish::parseHistory(history1)->front());
    std::set<std::string> referenced;
    for (const auto& [path, bytes] : v2)
        referenced.insert(digestOf(bytes));
    referenced.insert(patch->sha256);
    EXPECT_EQ(history->back(), (publish::ReleaseRecord{"2", referenced}));
}

TEST_F(ObjectsFolder, BothWritesThePathsAsTodayBesideTheObjects) {
    const Tree v1 = {{"index.html", "<title>1</title>"}, {"js/app.js", "app"}};
    ASSERT_EQ(publish(v1, "1", "paths", root_ / "paths").status, 0);
    const Ran both = publish(v1, "1", "both", root_ / "both");
    ASSERT_EQ(both.status, 0) << both.err;

    Tree paths = treeOf(root_ / "paths");
    Tree tree = treeOf(root_ / "both");
    // version.json differs only by the member that a launcher without objects ignores.
    json manifest = json::parse(paths["version.json"]);
    manifest["objects"] = "objects/";
    EXPECT_EQ(json::parse(tree["version.json"]), manifest);
    auto byPath = release::parseManifest(paths["version.json"]);
    ASSERT_TRUE(byPath) << byPath.error().description;
    byPath->objects = "objects/";
    EXPECT_EQ(release::parseManifest(tree["version.json"]), byPath);
    paths.erase("version.json");
    tree.erase("version.json");
    tree.erase(".releases.json");
    for (const auto& [relative, bytes] : objectsOf(v1))
        paths[relative] = bytes;
    EXPECT_EQ(tree, paths);

    // A game folder "objects" would lie among the objects: refused, nothing written.
    const Ran clash = publish({{"objects/x.js", "x"}}, "2", "both", root_ / "clash");
    EXPECT_EQ(clash.status, 2);
    EXPECT_THAT(clash.err, HasSubstr("objects/x.js"));
    EXPECT_FALSE(fs::exists(root_ / "clash" / "version.json"));
}

TEST_F(ObjectsFolder, PruneKeepsWhatTheLastReleasesReference) {
    // Each release has a file of its own and one they all share.
    std::vector<Tree> releases;
    for (int i = 1; i <= 4; ++i) {
        releases.push_back({{"shared.js", "shared"}, {"own.txt", "release " + std::to_string(i)}});
        ASSERT_EQ(publish(releases.back(), std::to_string(i), "objects").status, 0);
    }
    // Left by a run that never finished: no release references it.
    writeFile(out() / objectOf("stray"), "stray");
    const auto present = [&](int release) {
        return fs::exists(out() / objectOf(releases[release - 1]["own.txt"]));
    };

    struct Step {
        int keep;
        std::vector<bool> present; // of releases 1 to 4 afterwards
        std::vector<std::string> history;
    };
    // Fewer than two still keeps the release before the current one.
    for (const Step& step : {Step{3, {false, true, true, true}, {"2", "3", "4"}},
                             Step{1, {false, false, true, true}, {"3", "4"}}}) {
        const Ran ran =
            runPublish({"--prune", out().string(), "--keep", std::to_string(step.keep)});
        ASSERT_EQ(ran.status, 0) << ran.err;
        for (int release = 1; release <= 4; ++release)
            EXPECT_EQ(present(release), step.present[release - 1])
                << "release " << release << " after --keep " << step.keep;
        EXPECT_TRUE(fs::exists(out() / objectOf("shared")));
        EXPECT_FALSE(fs::exists(out() / objectOf("stray")));
        for (const auto& group : fs::directory_iterator(out() / "objects"))
            EXPECT_FALSE(fs::is_empty(group.path())) << group.path() << " was left empty";
        EXPECT_EQ(historyVersions(readFile(out() / ".releases.json")), step.history);
    }

    // A folder published by paths has no history to prune by: nothing is removed.
    ASSERT_EQ(publish(releases[0], "1", "paths", root_ / "paths").status, 0);
    writeFile(root_ / "paths" / objectOf("stray"), "stray");
    const Ran refused = runPublish({"--prune", (root_ / "paths").string(), "--keep", "2"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr(".releases.json"));
    EXPECT_TRUE(fs::exists(root_ / "paths" / objectOf("stray")));
}

class ObjectsBucket : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        server_ = S3Server::start({}, why);
        if (!server_)
            GTEST_SKIP() << why;
    }

    Ran run(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--endpoint", server_->endpoint()});
        return runPublish(arguments, server_->credentials());
    }

    Ran publish(const Tree& tree, const std::string& version, const std::string& layout,
                const std::string& prefix = "game") {
        const fs::path game = root_ / ("game-" + std::to_string(++games_));
        for (const auto& [path, bytes] : tree)
            writeFile(game / path, bytes);
        return run({game.string(), "s3://" + server_->bucket() + "/" + prefix, "--version", version,
                    "--layout", layout});
    }

    Ran prune(const std::string& prefix = "game") {
        return run({"--prune", "s3://" + server_->bucket() + "/" + prefix, "--keep", "2"});
    }

    // The keys PUT from position `from` of the log on, under the prefix.
    std::vector<std::string> putsSince(std::size_t from) const {
        const auto requests = server_->requests();
        std::vector<std::string> keys;
        const std::string prefix = "/" + server_->bucket() + "/game/";
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i]["event"] == "start" && requests[i]["method"] == "PUT")
                keys.push_back(requests[i]["path"].get<std::string>().substr(prefix.size()));
        return keys;
    }

    // The requests from position `from` on that list the bucket.
    std::size_t listingsSince(std::size_t from) const {
        const auto requests = server_->requests();
        std::size_t listings = 0;
        for (std::size_t i = from; i < requests.size(); ++i)
            listings +=
                requests[i]["event"] == "start" && requests[i]["method"] == "GET" &&
                requests[i]["query"].get<std::string>().find("list-type=2") != std::string::npos;
        return listings;
    }

    TempFolder root_;
    int games_ = 0;
    std::unique_ptr<S3Server> server_;
};

TEST_F(ObjectsBucket, SendsOnlyNewObjectsThatCachesMayKeepAndVersionJsonLast) {
    const Tree v1 = {{"index.html", "<title>1</title>"},
                     {"js/a.js", "shared"},
                     {"js/b.js", "shared"},
                     {"assets/sprite.png", patterned(300 * 1024, 2)}};
    const Ran first = publish(v1, "1", "objects");
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> puts = putsSince(0);
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.back(), "version.json");
    std::set<std::string> expected = {".releases.json", "version.json"};
    for (const auto& [relative, bytes] : objectsOf(v1))
        expected.insert(relative);
    EXPECT_EQ(std::set<std::string>(puts.begin(), puts.end()), expected);
    EXPECT_EQ(puts.size(), expected.size()) << "an object went up twice";

    for (const auto& [relative, bytes] : objectsOf(v1)) {
        const auto object = server_->get("game/" + relative);
        EXPECT_EQ(object.body, bytes);
        EXPECT_EQ(object.header("cache-control"), "public, max-age=31536000, immutable");
    }
    EXPECT_EQ(server_->get("game/index.html").status, 404);
    const auto manifest = server_->get("game/version.json");
    EXPECT_EQ(manifest.header("cache-control"), "no-cache");
    EXPECT_EQ(release::parseManifest(manifest.body), manifestOf("1", v1));
    EXPECT_EQ(json::parse(manifest.body)["objects"], "objects/");
    EXPECT_EQ(server_->get("game/.releases.json").header("cache-control"), "no-cache");
    // --check reads the objects through the store, as launchers read them.
    const Ran checked = run({"--check", "s3://" + server_->bucket() + "/game"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_THAT(checked.out, HasSubstr("4 files, all match"));

    // The history says which objects are there: the bucket is not listed again, and the new
    // object is listed as pending while it goes up.
    Tree v2 = v1;
    v2["index.html"] = "<title>2</title>";
    const std::size_t before = server_->requests().size();
    const Ran second = publish(v2, "2", "objects");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(putsSince(before),
              (std::vector<std::string>{".vantorix-publish-pending", objectOf("<title>2</title>"),
                                        ".releases.json", "version.json"}));
    EXPECT_EQ(listingsSince(before), 0u);
    EXPECT_EQ(server_->get("game/.vantorix-publish-pending").status, 404);
    EXPECT_EQ(historyVersions(server_->get("game/.releases.json").body),
              (std::vector<std::string>{"1", "2"}));
}

TEST_F(ObjectsBucket, ARunCutShortLeavesItsObjectsPendingAndTheNextListsTheBucket) {
    std::string why;
    server_ = S3Server::start({.holdPart = 2}, why);
    ASSERT_TRUE(server_) << why;
    const Tree v1 = {{"index.html", "1"}, {"a.js", "a1"}};
    ASSERT_EQ(publish(v1, "1", "objects").status, 0);

    // Cut short once the small objects are stored and the large one is on its way.
    Tree v2 = v1;
    v2["a.js"] = "a2";
    v2["index.html"] = "2";
    v2["big.pck"] = patterned(64 * 1024 * 1024 + 3, 5);
    const fs::path game = root_ / "cut";
    for (const auto& [path, bytes] : v2)
        writeFile(game / path, bytes);
    RunningPublish running({game.string(), "s3://" + server_->bucket() + "/game", "--version", "2",
                            "--layout", "objects", "--endpoint", server_->endpoint()},
                           server_->credentials());
    const std::string prefix = "/" + server_->bucket() + "/game/";
    ASSERT_TRUE(server_->waitForRequests(
        [&](const std::vector<json>& requests) {
            std::set<std::string> seen;
            for (const json& r : requests)
                if (r["event"] == "held" || (r["event"] == "end" && r["method"] == "PUT"))
                    seen.insert(r["event"] == "held" ? "held" : r["path"].get<std::string>());
            return seen.contains("held") && seen.contains(prefix + objectOf("a2")) &&
                   seen.contains(prefix + objectOf("2"));
        },
        60s));
    running.signal(SIGTERM);
    EXPECT_EQ(running.wait().status, 130);
    const auto pending = json::parse(server_->get("game/.vantorix-publish-pending").body);
    EXPECT_EQ(pending["files"].get<std::set<std::string>>(),
              (std::set<std::string>{objectOf("a2"), objectOf("2"), objectOf(v2["big.pck"])}));

    // What it stored is found by listing, and not sent again.
    Tree v3 = v1;
    v3["a.js"] = "a2";
    v3["index.html"] = "3";
    const std::size_t before = server_->requests().size();
    const Ran third = publish(v3, "3", "objects");
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_GE(listingsSince(before), 1u);
    EXPECT_EQ(putsSince(before),
              (std::vector<std::string>{objectOf("3"), ".releases.json", "version.json"}));
    EXPECT_EQ(server_->get("game/.vantorix-publish-pending").status, 404);
    EXPECT_EQ(server_->get("game/" + objectOf("a2")).body, "a2");
}

TEST_F(ObjectsBucket, BothKeepsThePathsAndPruneRemovesOnlyOldObjects) {
    // How many objects only the oldest release references, and how many keys each DeleteObjects
    // request should name: one, and more than one request holds.
    struct Case {
        std::size_t oldOnly;
        std::vector<std::size_t> batches;
    };
    for (const Case& c : {Case{1, {1}}, Case{1001, {1000, 1}}}) {
        SCOPED_TRACE(c.oldOnly);
        const std::string prefix = "game-" + std::to_string(c.oldOnly);
        std::vector<Tree> releases;
        for (int i = 1; i <= 3; ++i) {
            releases.push_back(
                {{"shared.js", "shared"}, {"own.txt", "release " + std::to_string(i)}});
            for (std::size_t k = 1; i == 1 && k < c.oldOnly; ++k)
                releases.back()["old/" + std::to_string(k)] = "old " + std::to_string(k);
            const Ran ran = publish(releases.back(), std::to_string(i), "both", prefix);
            ASSERT_EQ(ran.status, 0) << ran.err;
        }
        // The paths hold the last release, as a launcher without objects fetches them.
        EXPECT_EQ(server_->get(prefix + "/own.txt").body, "release 3");
        EXPECT_EQ(server_->get(prefix + "/own.txt").header("cache-control"), "no-cache");

        Tree kept = objectsOf(releases[1]);
        kept.merge(objectsOf(releases[2]));
        std::set<std::string> unreferenced;
        for (const auto& [relative, bytes] : objectsOf(releases[0]))
            if (!kept.contains(relative))
                unreferenced.insert(relative);
        ASSERT_EQ(unreferenced.size(), c.oldOnly);

        const std::size_t before = server_->requests().size();
        const Ran pruned = prune(prefix);
        ASSERT_EQ(pruned.status, 0) << pruned.err;
        EXPECT_THAT(pruned.out,
                    HasSubstr(std::to_string(c.oldOnly) +
                              (c.oldOnly == 1 ? " object removed" : " objects removed")));

        // One DeleteObjects request a batch, naming exactly the objects no kept release
        // references; nothing removed one by one.
        std::vector<std::size_t> batches;
        std::set<std::string> named;
        const auto requests = server_->requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            const json& r = requests[i];
            if (r["event"] != "end")
                continue;
            EXPECT_NE(r["method"], "DELETE") << r.dump();
            if (r["method"] != "POST" || r["query"] != "delete=")
                continue;
            EXPECT_EQ(r["status"], 200) << r.dump();
            batches.push_back(r["deleteKeys"].size());
            for (const auto& key : r["deleteKeys"]) {
                const std::string text = key.get<std::string>();
                ASSERT_TRUE(text.starts_with(prefix + "/")) << text;
                named.insert(text.substr(prefix.size() + 1));
            }
        }
        EXPECT_EQ(batches, c.batches);
        EXPECT_EQ(named, unreferenced);
        for (const std::string& relative : unreferenced)
            ASSERT_EQ(server_->get(prefix + "/" + relative).status, 404) << relative;
        for (const auto& [relative, bytes] : kept)
            EXPECT_EQ(server_->get(prefix + "/" + relative).body, bytes);
        EXPECT_EQ(server_->get(prefix + "/own.txt").body, "release 3");
        EXPECT_EQ(historyVersions(server_->get(prefix + "/.releases.json").body),
                  (std::vector<std::string>{"2", "3"}));
    }
}

TEST_F(ObjectsBucket, PruneFailsNamingEachObjectTheStoreKept) {
    // The store refuses to remove the object of "release 1" alone, within a request that also
    // names another.
    std::string why;
    server_ = S3Server::start({.refuseDelete = digestOf("release 1")}, why);
    ASSERT_TRUE(server_) << why;
    const std::vector<Tree> releases = {{{"a.txt", "release 1"}, {"b.txt", "release 1 too"}},
                                        {{"a.txt", "release 2"}},
                                        {{"a.txt", "release 3"}}};
    for (std::size_t i = 0; i < releases.size(); ++i)
        ASSERT_EQ(publish(releases[i], std::to_string(i + 1), "objects").status, 0);

    const Ran pruned = prune();
    EXPECT_EQ(pruned.status, 1);
    EXPECT_THAT(pruned.err, HasSubstr("cannot remove s3://" + server_->bucket() + "/game/" +
                                      objectOf("release 1") + ": AccessDenied: Access Denied"));
    EXPECT_THAT(pruned.err, HasSubstr("the store did not remove 1 object of s3://" +
                                      server_->bucket() + "/game"));
    EXPECT_THAT(pruned.out, Not(HasSubstr("pruned")));
    EXPECT_EQ(server_->get("game/" + objectOf("release 1")).body, "release 1");
    EXPECT_EQ(server_->get("game/" + objectOf("release 1 too")).status, 404);
    // The history let go of release 1 before anything was removed: it never names an object
    // that may be gone. The next prune finds the one that stayed by listing.
    EXPECT_EQ(historyVersions(server_->get("game/.releases.json").body),
              (std::vector<std::string>{"2", "3"}));
}

// Only the keys a DeleteObjects answer names as errors stayed; an answer of another kind, or an
// entry without its key, says nothing about which went.
TEST(DeleteAnswer, NamesTheKeysTheStoreKept) {
    using Failures = std::vector<publish::DeleteFailure>;
    const std::pair<std::string, std::optional<Failures>> cases[] = {
        {"<?xml version=\"1.0\"?><DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "</DeleteResult>",
         Failures{}},
        {"<DeleteResult/>", Failures{}},
        {"<DeleteResult><Deleted><Key>g/a</Key></Deleted><Error><Key>g/a&amp;b</Key>"
         "<Code>AccessDenied</Code><Message>Access Denied</Message></Error><Error><Key>g/c</Key>"
         "<Code>InternalError</Code></Error></DeleteResult>",
         Failures{{"g/a&b", "AccessDenied", "Access Denied"}, {"g/c", "InternalError", ""}}},
        {"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", std::nullopt},
        {"<DeleteResult><Error><Code>AccessDenied</Code></Error></DeleteResult>", std::nullopt},
        {"<DeleteResult><Error><Key>g/a</Key>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [answer, failures] : cases)
        EXPECT_EQ(publish::parseDeleteFailures(answer), failures) << answer;
}

// A listing that goes on over more than one page must be followed to its end.
TEST(ObjectListing, ReadsEveryEntryAndTheTokenOfTheNextPage) {
    const auto page = publish::parseListing(
        "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>g/objects/ab/x</Key>"
        "<Size>12</Size></Contents><Contents><Key>g/a&amp;b</Key><Size>0</Size></Contents>"
        "<NextContinuationToken>1/a+b=</NextContinuationToken></ListBucketResult>");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->objects, (std::vector<std::pair<std::string, std::uint64_t>>{
                                 {"g/objects/ab/x", 12}, {"g/a&b", 0}}));
    EXPECT_EQ(page->next, "1/a+b=");
    const auto last = publish::parseListing(
        "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->objects.empty());
    EXPECT_FALSE(last->next);
    // A page that says it goes on without saying where is no listing.
    EXPECT_FALSE(publish::parseListing("<IsTruncated>true</IsTruncated>"));
    EXPECT_FALSE(publish::parseListing("<Contents><Key>k</Key><Size>-1</Size></Contents>"));
}

// The history stays small however large the game: a release after the first names only what
// changed, and reads back whole. A history that does not add up is none.
TEST(ReleaseHistory, EachReleaseAfterTheFirstNamesWhatChangedAndReadsBackWhole) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    const std::vector<publish::ReleaseRecord> history = {
        {"1", {a, b}}, {"2", {a, c}}, {"3", {a, c}}, {"4", {}}};
    const std::string text = publish::historyText(history);
    const json document = json::parse(text);
    EXPECT_EQ(document["releases"][0], json({{"objects", {a, b}}, {"version", "1"}}));
    EXPECT_EQ(document["releases"][1], json({{"added", {c}}, {"removed", {b}}, {"version", "2"}}));
    EXPECT_EQ(document["releases"][2],
              json({{"added", json::array()}, {"removed", json::array()}, {"version", "3"}}));
    EXPECT_EQ(publish::parseHistory(text), history);
    // Whole lists are read wherever they stand.
    EXPECT_EQ(publish::parseHistory(R"({"releases": [{"objects": [")" + a +
                                    R"("], "version": "1"}, {"objects": [], "version": "2"}]})"),
              (std::vector<publish::ReleaseRecord>{{"1", {a}}, {"2", {}}}));

    const std::string refused[] = {
        R"({"releases": [{"added": [], "removed": [], "version": "1"}]})",
        R"({"releases": [{"objects": [], "version": "1"}, {"added": [], "version": "2"}]})",
        R"({"releases": [{"objects": [], "version": "1"}, {"added": [], "removed": [")" + a +
            R"("], "version": "2"}]})",
        R"({"releases": [{"objects": [")" + a + R"("], "version": "1"}, {"added": [")" + a +
            R"("], "removed": [], "version": "2"}]})",
        R"({"releases": [{"objects": [], "added": [], "removed": [], "version": "1"}]})",
        R"({"releases": [{"objects": ["ABC"], "version": "1"}]})",
        R"({"releases": [{"objects": []}]})",
        R"({"releases": {}})",
        "",
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(publish::parseHistory(text)) << text;
}

} // namespace
} // namespace vantorix::test
