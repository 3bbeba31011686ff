// vantorix-publish into a bucket of s3rver on loopback, through a proxy that recomputes every
// request's signature: what goes up and in which order, the headers each object keeps, large
// files in parts, what a refused, failed or interrupted run leaves behind, and a launcher that
// updates from the bucket.
#include "loopback_listener.hpp"
#include "platform/file_manager.hpp"
#include "platform/unique_fd.hpp"
#include "publish/core_dumps.hpp"
#include "publish/s3/s3_location.hpp"
#include "open_trap.hpp"
#include "run.hpp"
#include "s3_server.hpp"
#include "temp_folder.hpp"
#include "release/manifest.hpp"
#include "content.hpp"
#include "release/digest.hpp"
#include "updater/updater.hpp"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using Tree = std::map<std::string, std::string>;
using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1024 * 1024;

release::Manifest manifestOf(const std::string& version, const Tree& tree) {
    release::Manifest manifest{version, {}};
    for (const auto& [path, bytes] : tree)
        manifest.files["/" + path] = digestOf(bytes);
    return manifest;
}

bool writes(const json& request) {
    return request["method"] != "GET";
}

// The requests that change the bucket, from position `from` of the log on.
std::vector<json> writesSince(const std::vector<json>& requests, std::size_t from,
                              const std::string& event = "start") {
    std::vector<json> found;
    for (std::size_t i = from; i < requests.size(); ++i)
        if (requests[i]["event"] == event && writes(requests[i]))
            found.push_back(requests[i]);
    return found;
}

std::string keyOf(const json& request, const std::string& bucket) {
    return request["path"].get<std::string>().substr(bucket.size() + 2);
}

class S3 : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        server_ = S3Server::start({}, why);
        if (!server_)
            GTEST_SKIP() << why;
    }

    // Publishes `tree` as `version` into s3://BUCKET/game of `server`. No run may print a
    // secret, whatever else happens.
    Ran publish(S3Server& server, const Tree& tree, const std::string& version,
                const EnvironmentChanges& changes = {}) {
        const fs::path game = root_ / ("game-" + std::to_string(++games_));
        for (const auto& [path, bytes] : tree)
            writeFile(game / path, bytes);
        return run(server,
                   {game.string(), "s3://" + server.bucket() + "/game", "--version", version,
                    "--endpoint", server.endpoint()},
                   changes);
    }

    Ran run(S3Server& server, const std::vector<std::string>& arguments,
            const EnvironmentChanges& changes = {}) {
        EnvironmentChanges env = server.credentials();
        for (const auto& [name, value] : changes)
            env[name] = value;
        Ran ran = runPublish(arguments, env);
        for (const char* secret : {S3Server::secretKey, S3Server::sessionToken}) {
            EXPECT_THAT(ran.out + ran.err, ::testing::Not(HasSubstr(secret)));
        }
        return ran;
    }

    Ran check(S3Server& server) {
        return run(server, {"--check", "s3://" + server.bucket() + "/game", "--endpoint",
                            server.endpoint()});
    }

    // Each path of `tree` as the bucket serves it now.
    Tree served(S3Server& server, const Tree& tree) {
        Tree found;
        for (const auto& [path, bytes] : tree) {
            const auto object = server.get("game/" + path);
            if (object.status == 200)
                found[path] = object.body;
        }
        return found;
    }

    TempFolder root_;
    int games_ = 0;
    std::unique_ptr<S3Server> server_;
};

TEST_F(S3, FirstPublishStoresEveryFileThenVersionJsonWithHeadersThatMakeCachesAsk) {
    const Tree tree = {
        {"index.html", "<!doctype html><title>v1</title>"},
        {"js/app.js", "console.log(1)"},
        {"css/game.css", "body{}"},
        {"assets/sprites.png", patterned(300 * 1024, 1)},
        {"assets/deep/nested/level.pck", patterned(40 * 1024, 2)},
        {"data/empty.bin", ""},
        {"sounds/jump.wav", patterned(5000, 3)},
    };
    const Ran ran = publish(*server_, tree, "1.0");
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_THAT(ran.out, HasSubstr("published version \"1.0\": 7 files"));
    EXPECT_THAT(ran.out, HasSubstr("7 files uploaded"));

    EXPECT_EQ(served(*server_, tree), tree);
    const std::map<std::string, std::string> types = {
        {"index.html", "text/html; charset=utf-8"},
        {"js/app.js", "text/javascript"},
        {"css/game.css", "text/css"},
        {"assets/sprites.png", "image/png"},
        {"sounds/jump.wav", "audio/wav"},
        {"assets/deep/nested/level.pck", "application/octet-stream"}};
    for (const auto& [path, bytes] : tree) {
        const auto object = server_->get("game/" + path);
        EXPECT_EQ(object.header("cache-control"), "no-cache") << path;
        if (types.contains(path)) {
            EXPECT_EQ(object.header("content-type"), types.at(path)) << path;
        }
    }
    const auto manifest = server_->get("game/version.json");
    EXPECT_EQ(manifest.header("cache-control"), "no-cache");
    EXPECT_EQ(manifest.header("content-type"), "application/json");
    EXPECT_EQ(release::parseManifest(manifest.body), manifestOf("1.0", tree));

    // version.json is the last write, begun only once every other write had been answered.
    const auto requests = server_->requests();
    const auto last = std::ranges::find_if(requests, [](const json& r) {
        return r["event"] == "start" && r["method"] == "PUT" &&
               r["path"] == "/updates/game/version.json";
    });
    ASSERT_NE(last, requests.end());
    const std::size_t at = static_cast<std::size_t>(last - requests.begin());
    EXPECT_EQ(writesSince(requests, at).size(), 1u) << "a write began after version.json";
    EXPECT_EQ(writesSince(requests, 0, "start").size(), writesSince(requests, 0, "end").size());
    EXPECT_EQ(writesSince(requests, 0, "end").size() - writesSince(requests, at, "end").size(),
              tree.size())
        << "a game file was not confirmed before version.json began";

    const Ran checked = check(*server_);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_THAT(checked.out, HasSubstr("7 files, all match"));
}

TEST_F(S3, LaterPublishesSendOnlyWhatChanged) {
    Tree v1 = {{"index.html", "<!doctype html>"},
               {"js/app.js", "console.log(1)"},
               {"js/old.js", "old"},
               {"assets/a.png", patterned(70000, 4)},
               {"assets/b.png", patterned(90000, 5)}};
    ASSERT_EQ(publish(*server_, v1, "1").status, 0);

    Tree v2 = v1;
    v2["js/app.js"] = "console.log(2)";
    v2["assets/b.png"] = patterned(90000, 6);
    v2["js/new.js"] = "new";
    v2.erase("js/old.js");
    std::size_t mark = server_->requests().size();
    const Ran second = publish(*server_, v2, "2");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("3 files uploaded"));

    // The files being replaced are listed first, and the list goes once version.json is up.
    std::vector<std::string> order;
    for (const json& r : writesSince(server_->requests(), mark))
        order.push_back(r["method"].get<std::string>() + " " + keyOf(r, "updates"));
    ASSERT_EQ(order.size(), 6u) << ::testing::PrintToString(order);
    EXPECT_EQ(order.front(), "PUT game/.vantorix-publish-pending");
    EXPECT_EQ((std::set<std::string>(order.begin() + 1, order.begin() + 4)),
              (std::set<std::string>{"PUT game/js/app.js", "PUT game/assets/b.png",
                                     "PUT game/js/new.js"}));
    EXPECT_EQ(order[4], "PUT game/version.json");
    EXPECT_EQ(order[5], "DELETE game/.vantorix-publish-pending");

    EXPECT_EQ(served(*server_, v2), v2);
    EXPECT_EQ(release::parseManifest(server_->get("game/version.json").body), manifestOf("2", v2));
    EXPECT_EQ(server_->get("game/.vantorix-publish-pending").status, 404);
    // A file this version does not list stays, as in a folder: launchers never ask for it.
    EXPECT_EQ(server_->get("game/js/old.js").body, "old");

    // Nothing changed: only version.json is written.
    mark = server_->requests().size();
    const Ran third = publish(*server_, v2, "2.1");
    ASSERT_EQ(third.status, 0) << third.err;
    const auto only = writesSince(server_->requests(), mark);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(keyOf(only[0], "updates"), "game/version.json");
}

TEST_F(S3, FilesOfSixtyFourMebibytesAndMoreGoUpInParts) {
    const Tree tree = {{"index.html", "<!doctype html>"},
                       {"big.pck", patterned(64 * mebibyte + 3, 7)}};
    const Ran ran = publish(*server_, tree, "1");
    ASSERT_EQ(ran.status, 0) << ran.err;

    std::vector<std::string> big;
    std::vector<std::uint64_t> partBytes;
    for (const json& r : writesSince(server_->requests(), 0, "end")) {
        const std::string key = keyOf(r, "updates");
        const std::string query = r["query"];
        const std::string request =
            r["method"].get<std::string>() + " " + query.substr(0, query.find_first_of("=&"));
        if (key == "game/big.pck")
            big.push_back(request);
        if (key == "game/big.pck" && query.starts_with("partNumber="))
            partBytes.push_back(r["bodyBytes"]);
    }
    const std::vector<std::string> multipart = {
        "POST uploads",   "PUT partNumber", "PUT partNumber", "PUT partNumber",
        "PUT partNumber", "PUT partNumber", "POST uploadId"};
    EXPECT_EQ(big, multipart);
    std::ranges::sort(partBytes);
    EXPECT_EQ(partBytes, (std::vector<std::uint64_t>{3, 16 * mebibyte, 16 * mebibyte, 16 * mebibyte,
                                                     16 * mebibyte}));

    const auto object = server_->get("game/big.pck");
    EXPECT_EQ(digestOf(object.body), digestOf(tree.at("big.pck")));
    EXPECT_EQ(object.header("cache-control"), "no-cache");
    EXPECT_EQ(server_->openUploads(), 0u);
}

TEST_F(S3, AnInterruptedOrFailedRunKeepsTheOldVersionAndLeavesNoUploadOpen) {
    struct Case {
        const char* name;
        S3Server::Options options;
        bool interrupt; // else the store fails a part every time it comes
        int status;
        const char* message;
    };
    S3Server::Options holding;
    holding.holdPart = 2;
    S3Server::Options failing;
    failing.failPart = 2;
    const Case cases[] = {
        {"SIGTERM half way", holding, true, 130, "interrupted"},
        {"a part the store keeps failing", failing, false, 1, "HTTP 500 InternalError"},
    };
    const Tree v1 = {{"index.html", "<!doctype html>1"},
                     {"js/a.js", "a1"},
                     {"js/b.js", "b1"},
                     {"js/c.js", "c1"}};
    Tree v2 = v1;
    v2["js/a.js"] = "a2";
    v2["js/b.js"] = "b2";
    v2["big.pck"] = patterned(64 * mebibyte + 3, 9);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto server = S3Server::start(c.options, why);
        ASSERT_TRUE(server) << why;
        ASSERT_EQ(publish(*server, v1, "1").status, 0);
        const std::string published = server->get("game/version.json").body;

        Ran ran;
        if (c.interrupt) {
            const fs::path game = root_ / (std::string("v2-") + c.name);
            for (const auto& [path, bytes] : v2)
                writeFile(game / path, bytes);
            EnvironmentChanges env = server->credentials();
            RunningPublish running({game.string(), "s3://updates/game", "--version", "2",
                                    "--endpoint", server->endpoint()},
                                   env);
            // Half way: the small files stored, the large one's second part on its way.
            const bool halfWay = server->waitForRequests(
                [](const std::vector<json>& requests) {
                    std::set<std::string> seen;
                    for (const json& r : requests)
                        if (r["event"] == "held" ||
                            (r["event"] == "end" && r["method"] == "PUT" && r["query"] == ""))
                            seen.insert(r["event"] == "held" ? "held"
                                                             : r["path"].get<std::string>());
                    return seen.contains("held") && seen.contains("/updates/game/js/a.js") &&
                           seen.contains("/updates/game/js/b.js");
                },
                60s);
            ASSERT_TRUE(halfWay);
            running.signal(SIGTERM);
            ran = running.wait();
        } else {
            ran = publish(*server, v2, "2");
        }
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_THAT(ran.err, HasSubstr(c.message));
        EXPECT_THAT(ran.err, HasSubstr("version.json was not written"));

        // Players still see the old version, and the store keeps no parts of the new one.
        EXPECT_EQ(server->get("game/version.json").body, published);
        EXPECT_EQ(server->openUploads(), 0u);
        EXPECT_EQ(server->get("game/big.pck").status, 404);
        const auto requests = server->requests();
        EXPECT_TRUE(std::ranges::any_of(requests, [](const json& r) {
            return r["event"] == "end" && r["method"] == "DELETE" &&
                   r["path"] == "/updates/game/big.pck" && r["status"] == 204;
        })) << "the multipart upload was not aborted";
        // Each object is whole: the old file or the new one, never a mixture.
        for (const auto& [path, bytes] : served(*server, v1))
            EXPECT_TRUE(bytes == v1.at(path) || bytes == v2.at(path)) << path;

        // The studio goes back to the first version's files: those the broken run replaced
        // are sent again although the published version.json lists them as they are.
        const std::size_t mark = requests.size();
        const Ran back = publish(*server, v1, "1.1");
        ASSERT_EQ(back.status, 0) << back.err;
        std::set<std::string> sent;
        for (const json& r : writesSince(server->requests(), mark))
            sent.insert(keyOf(r, "updates"));
        EXPECT_TRUE(sent.contains("game/js/a.js") && sent.contains("game/js/b.js"));
        EXPECT_FALSE(sent.contains("game/js/c.js"));
        const Ran checked = check(*server);
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_EQ(served(*server, v1), v1);
    }
}

TEST_F(S3, WrongOrMissingKeysAreRefusedWithAClearMessage) {
    const Tree tree = {{"index.html", "<!doctype html>"}};
    struct Case {
        EnvironmentChanges change;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{{"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYwrongKEY"}},
         1,
         "HTTP 403 SignatureDoesNotMatch: The request signature we calculated does not match "
         "the signature you provided. Check your key and signing method. (check "
         "AWS_SECRET_ACCESS_KEY)"},
        {{{"AWS_ACCESS_KEY_ID", "AKIDSOMEONEELSE"}}, 1, "(check AWS_ACCESS_KEY_ID)"},
        {{{"AWS_SESSION_TOKEN", "stale"}}, 1, "InvalidToken"},
        {{{"AWS_REGION", "elsewhere-1"}}, 1, "AuthorizationHeaderMalformed"},
        {{{"AWS_SECRET_ACCESS_KEY", std::nullopt}},
         2,
         "AWS_SECRET_ACCESS_KEY is not set; a bucket needs"},
        {{{"AWS_ACCESS_KEY_ID", ""}, {"AWS_REGION", std::nullopt}},
         2,
         "AWS_ACCESS_KEY_ID and AWS_REGION are not set; a bucket needs"},
    };
    for (const Case& c : cases) {
        const std::string shown = ::testing::PrintToString(c.change);
        const std::size_t mark = server_->requests().size();
        const Ran ran = publish(*server_, tree, "1", c.change);
        EXPECT_EQ(ran.status, c.status) << shown << ran.err;
        EXPECT_THAT(ran.err, HasSubstr(c.message)) << shown;
        EXPECT_EQ(linesOf(ran.err).size(), 1u) << shown << ran.err;
        for (const auto& [name, value] : c.change)
            if (value && (name == "AWS_SECRET_ACCESS_KEY" || name == "AWS_SESSION_TOKEN")) {
                EXPECT_THAT(ran.err, ::testing::Not(HasSubstr(*value))) << shown;
            }
        // Refused at the first request, which only reads; a missing key sends none.
        const auto since = server_->requests().size() - mark;
        EXPECT_EQ(since, c.status == 2 ? 0u : 2u) << shown;
        EXPECT_TRUE(writesSince(server_->requests(), mark).empty()) << shown;
    }
    EXPECT_EQ(server_->get("game/version.json").status, 404);
}

// A bucket takes each file after every file was hashed, from the game folder again: a file
// swapped meanwhile for a link to a secret, or for a FIFO, must not be sent, nor hang the run.
// The swap is made while the upload of the largest file, which goes first, opens it.
TEST_F(S3, AFileSwappedAfterItWasHashedIsNeverSent) {
    const std::string secret = "the studio's private key";
    writeFile(root_ / "secret.txt", secret);
    const struct {
        const char* row;
        void (*swap)(const fs::path& file, const fs::path& secret);
    } cases[] = {
        {"a link to a secret",
         [](const fs::path& file, const fs::path& secret) {
             fs::remove(file);
             fs::create_symlink(secret, file);
         }},
        {"a FIFO that no one writes",
         [](const fs::path& file, const fs::path&) {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const fs::path game = root_ / ("game-" + std::to_string(++games_));
        writeFile(game / "index.html", "<!doctype html>");
        writeFile(game / "assets" / "big.png", patterned(300 * 1024, 7));
        std::string why;
        auto trap = OpenTrap::set(game / "assets" / "big.png", why);
        if (!trap)
            GTEST_SKIP() << why;
        const std::size_t mark = server_->requests().size();
        RunningPublish run({game.string(), "s3://" + server_->bucket() + "/game", "--version", "1",
                            "--endpoint", server_->endpoint()},
                           server_->credentials());
        // Its first open is the hash's, its second the upload's.
        ASSERT_TRUE(
            trap->spring([&] { c.swap(game / "index.html", root_ / "secret.txt"); }, 30s, 2));
        auto ran = run.waitFor(30s);
        ASSERT_TRUE(ran) << "the publish hangs";
        EXPECT_EQ(ran->status, 1) << ran->err;
        EXPECT_THAT(ran->err, HasSubstr("the file changed while it was being published"));
        for (const json& request : writesSince(server_->requests(), mark))
            EXPECT_NE(keyOf(request, "updates"), "game/index.html");
        EXPECT_EQ(server_->get("game/version.json").status, 404);
    }
}

// Plain http reaches only this machine, unless --insecure-endpoint says otherwise; a refused
// endpoint is refused before any request. The host that --insecure-endpoint lets through is
// this machine too, as a plain number that the rule does not take for loopback but the
// library reads as 127.0.0.1, so that nothing leaves the machine.
TEST_F(S3, PlainHttpGoesOffThisMachineOnlyWhenAskedFor) {
    const std::string port = server_->endpoint().substr(server_->endpoint().rfind(':') + 1);
    const struct {
        std::string endpoint;
        bool insecure;
        int status;
    } cases[] = {
        {"http://localhost:" + port, false, 0},
        {"http://example.invalid:" + port, false, 2},
        {"http://2130706433:" + port, false, 2},
        {"http://2130706433:" + port, true, 0},
    };
    const Tree tree = {{"index.html", "<!doctype html>"}};
    int version = 0;
    for (const auto& c : cases) {
        const std::string row = c.endpoint + (c.insecure ? " --insecure-endpoint" : "");
        const fs::path game = root_ / ("game-" + std::to_string(++games_));
        writeFile(game / "index.html", tree.at("index.html"));
        std::vector<std::string> args{game.string(), "s3://" + server_->bucket() + "/game",
                                      "--version",   std::to_string(++version),
                                      "--endpoint",  c.endpoint};
        if (c.insecure)
            args.push_back("--insecure-endpoint");
        const std::size_t mark = server_->requests().size();
        const Ran ran = run(*server_, args);
        EXPECT_EQ(ran.status, c.status) << row << "\n" << ran.err;
        if (c.status == 2) {
            EXPECT_THAT(ran.err, HasSubstr("--insecure-endpoint")) << row;
            // No request began; the end of the row before's last one may still be logged.
            const auto requests = server_->requests();
            EXPECT_EQ(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(mark),
                                    requests.end(),
                                    [](const json& r) { return r["event"] == "start"; }),
                      0)
                << row;
        } else {
            EXPECT_EQ(served(*server_, tree), tree) << row;
        }
    }
}

// From the moment it reads the bucket's keys, the publisher cannot leave them in a core dump:
// seen in the limits of a run that waits for a store which never answers.
TEST(CoreDumps, APublishHoldingKeysCannotDumpCore) {
    const TempFolder root;
    writeFile(root / "game" / "index.html", "<!doctype html>");
    const LoopbackListener store = listenOnLoopback(4, "the silent store");
    const platform::UniqueFd listening(store.fd);
    RunningPublish run({(root / "game").string(), "s3://updates/game", "--version", "1",
                        "--endpoint", "http://127.0.0.1:" + std::to_string(store.port)},
                       {{"AWS_ACCESS_KEY_ID", S3Server::accessKey},
                        {"AWS_SECRET_ACCESS_KEY", S3Server::secretKey},
                        {"AWS_REGION", S3Server::region}});
    pollfd asked{store.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&asked, 1, 30000), 1) << "no request came";
    const platform::UniqueFd connection(::accept(store.fd, nullptr, nullptr));
    ASSERT_TRUE(connection);

    std::string limit;
    for (const std::string& line :
         linesOf(readFile("/proc/" + std::to_string(run.pid()) + "/limits")))
        if (line.starts_with("Max core file size"))
            limit = line;
    // Both the soft and the hard limit, so that nothing it runs can raise it again.
    EXPECT_THAT(limit, ::testing::MatchesRegex("Max core file size +0 +0 +bytes *")) << limit;
}

// The switch itself, in a child of this process: no core file, and not dumpable at all, which
// also keeps a core handler that the system pipes dumps to from getting one.
TEST(CoreDumps, TheSwitchTurnsOffBoth) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool done = publish::disableCoreDumps().has_value();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        ::_exit(done && core.rlim_cur == 0 && core.rlim_max == 0 && ::prctl(PR_GET_DUMPABLE) == 0
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(S3, ALauncherUpdatesFromTheBucketToThePublishedTree) {
    const Tree shipped = {{"index.html", "<!doctype html>1"},
                          {"js/app.js", "console.log(1)"},
                          {"assets/level.pck", patterned(200000, 10)}};
    Tree next = shipped;
    next["js/app.js"] = "console.log(2)";
    next["assets/new.png"] = patterned(50000, 11);
    ASSERT_EQ(publish(*server_, next, "2.0").status, 0);

    for (const auto& [path, bytes] : shipped)
        writeFile(root_ / "shipped" / path, bytes);
    const publish::S3Location location{"updates", "game"};
    const updater::Updater launcher(root_ / "shipped", root_ / "data",
                                    publish::folderUrl(server_->publicEndpoint(), location),
                                    std::make_shared<platform::FileManager>());
    const auto checked = launcher.check();
    ASSERT_TRUE(checked) << checked.error().description;
    const auto& manifest = *checked;
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->manifest.version, "2.0");
    const auto changed = launcher.changed(manifest->manifest).value().paths();
    EXPECT_EQ(changed, (std::vector<std::string>{"/assets/new.png", "/js/app.js"}));
    const auto applied = launcher.apply(*manifest, changed, [](std::int64_t) {});
    ASSERT_TRUE(applied) << applied.error().description;

    // What the launcher's server now serves: the live folder first, the shipped copy second.
    Tree playing;
    for (const auto& [path, bytes] : next) {
        const fs::path live = launcher.live() / path;
        playing[path] = readFile(fs::exists(live) ? live : root_ / "shipped" / path);
    }
    EXPECT_EQ(playing, next);
}

} // namespace
} // namespace vantorix::test
