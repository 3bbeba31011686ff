// Large files that come as patches: what the launcher fetches, and that any fault in a patch or
// its index costs the whole file and never the update.
#include "helpers.hpp"
#include "nginx.hpp"
#include "patch_helpers.hpp"
#include "script_server.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "release/patch_index.hpp"
#include "updater/updater.hpp"

#include <bit>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ranges>
#include <regex>
#include <thread>
#include <zstd.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using updater::Updater;

// The paths of the GET requests in nginx's log from byte `from` on, once there are at least
// `count` or two seconds have passed: nginx logs a request that its client gave up on only
// once it notices.
std::vector<std::string> requestsSince(const fs::path& log, std::uintmax_t from,
                                       std::size_t count = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const std::regex get("\"GET ([^ ]+) HTTP");
    while (true) {
        std::ifstream in(log, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::vector<std::string> paths;
        for (std::string line; std::getline(in, line);)
            if (std::smatch match; std::regex_search(line, match, get))
                paths.push_back(match[1]);
        if (paths.size() >= count || std::chrono::steady_clock::now() > deadline)
            return paths;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A patch from `base` that makes `content`, made as the publisher makes them, but with the
// content's size in its header only when `declared`.
std::string framed(const std::string& base, const std::string& content, bool declared) {
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> encoder(ZSTD_createCCtx(),
                                                                       ZSTD_freeCCtx);
    const int windowLog = std::bit_width(base.size() + content.size() - 1);
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    if (ZSTD_isError(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, windowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_enableLongDistanceMatching, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_contentSizeFlag, declared)) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(encoder.get(), base.data(), base.size())))
        throw std::runtime_error("the encoder refuses its settings");
    const std::size_t size =
        ZSTD_compress2(encoder.get(), frame.data(), frame.size(), content.data(), content.size());
    if (ZSTD_isError(size))
        throw std::runtime_error(ZSTD_getErrorName(size));
    frame.resize(size);
    return frame;
}

// The largest file at `path`, or inside it.
std::uintmax_t largestFile(const fs::path& path) {
    std::error_code error;
    if (fs::is_regular_file(path, error))
        return fs::file_size(path, error);
    std::uintmax_t largest = 0;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error))
        if (it->is_regular_file(error))
            largest = std::max(largest, it->file_size(error));
    return largest;
}

int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Version 1 ships with the launcher; versions 1 and then 2 are published into one folder, so
// that it holds a patch of the pack from 1 to 2.
class Patches : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(exe, "the launcher");
        v1 = {{"index.html", "<p>1</p>"}, {"data/pack.bin", packBytes(2 << 20, 1)}};
        v2 = {{"index.html", "<p>2</p>"},
              {"data/pack.bin", changedPack(v1["data/pack.bin"], 8, 2)}};
        plant(bundled, v1);
        publishTree(root.path(), published, "1", v1);
        publishTree(root.path(), published, "2", v2);
        const auto index = nlohmann::json::parse(readFile(published / ".patches/index.json"));
        const auto& patch = index["files"]["/data/pack.bin"].at(0);
        patchUrl = "/" + patch["url"].get<std::string>();
        patchSize = patch["size"].get<std::uint64_t>();
        ASSERT_LT(patchSize, 100'000u);
    }

    // The published folder as the server's, with `change` made to it; then one update of a
    // data folder of its own. The requests it made (at least `requests` of them), and what it
    // logged; `largestDropped` is then the largest file it removed.
    std::pair<std::vector<std::string>, std::string>
    update(const std::string& name, const std::function<void(const fs::path&)>& change = {},
           std::size_t requests = 0) {
        for (const auto& entry : fs::directory_iterator(nginx.root()))
            fs::remove_all(entry.path());
        fs::copy(published, nginx.root(), fs::copy_options::recursive);
        if (change)
            change(nginx.root());
        const auto logged = fs::exists(nginx.accessLog()) ? fs::file_size(nginx.accessLog()) : 0;
        const fs::path dir = root / ("data-" + name);
        // Whatever the update writes and gives up, it removes: each file is seen at its largest.
        const auto files = std::make_shared<FailingFiles>();
        largestDropped = 0;
        files->before = [&](FailingFiles::Op op, const fs::path& path) {
            if (op == FailingFiles::Op::remove)
                largestDropped = std::max(largestDropped, largestFile(path));
        };
        const Updater updater(bundled, dir, nginx.origin(), files, exe);
        const auto manifest = updater.check();
        EXPECT_TRUE(manifest && *manifest) << name;
        if (!manifest || !*manifest)
            return {};
        const auto changed = updater.changed((*manifest)->manifest);
        EXPECT_TRUE(changed) << name;
        if (!changed)
            return {};
        EXPECT_EQ(changed->paths(), (std::vector<std::string>{"/data/pack.bin", "/index.html"}))
            << name;
        ::testing::internal::CaptureStderr();
        const auto applied = updater.apply(**manifest, *changed, {});
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(applied) << name << ": " << (applied ? "" : applied.error().description);
        // Whatever happened to the patch, the new version is live, exactly.
        auto expected = v2;
        expected[".version"] = "2";
        expected[".bundle"] = stampOf(exe);
        expected[".manifest"] = readFile(nginx.root() / "version.json");
        EXPECT_TRUE(snapshot(dir / "game") == expected)
            << name << ": " << describe(snapshot(dir / "game"));
        // Requests are logged when they end; the last one ended before apply returned.
        return {requestsSince(nginx.accessLog(), logged, requests), log};
    }

    TempFolder root;
    const fs::path exe = root / "launcher";
    const fs::path bundled = root / "bundled";
    const fs::path published = root / "published";
    // Sends `unannounced` with no length, for the patch at that name.
    std::string unannounced;
    ScriptServer sender{[this](ScriptServer::Exchange& exchange) {
        exchange.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + unannounced);
    }};
    // A precompressed file beside one is sent instead to a client that asks for gzip, as
    // static hosts and CDNs do.
    Nginx nginx{{.serverConfig = "gzip_static on;\n"
                                 "location = /.patches/unannounced.zst { proxy_pass " +
                                 sender.origin() + "; proxy_buffering off; }\n"}};
    Tree v1;
    Tree v2;
    std::string patchUrl;
    std::uint64_t patchSize = 0; // as listed
    std::uintmax_t largestDropped = 0;
};

TEST_F(Patches, AGoodPatchIsAllThatIsFetchedOfItsFile) {
    // Also from the index of a publisher that did not yet give the size of each target.
    const auto withoutTargetSize = [](const fs::path& server) {
        auto index = nlohmann::json::parse(readFile(server / ".patches/index.json"));
        ASSERT_TRUE(index["files"]["/data/pack.bin"][0].contains("targetSize"));
        index["files"]["/data/pack.bin"][0].erase("targetSize");
        writeFile(server / ".patches/index.json", index.dump());
    };
    for (const auto& [name, change] :
         {std::pair<const char*, std::function<void(const fs::path&)>>{"good", {}},
          {"good, without target sizes", withoutTargetSize}}) {
        const auto [requests, log] = update(name, change);
        EXPECT_EQ(requests, (std::vector<std::string>{"/version.json", "/.patches/index.json",
                                                      patchUrl, "/index.html"}))
            << name << "\n"
            << log;
        EXPECT_THAT(log, HasSubstr("1 file comes as a patch")) << name;
        EXPECT_EQ(countOf(log, "patch"), 1) << name << "\n" << log;
    }
}

TEST_F(Patches, AFaultyPatchCostsTheWholeFileAndNothingMore) {
    const auto patchFile = [&](const fs::path& server) { return server / patchUrl.substr(1); };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"corrupt",
         [&](const fs::path& server) {
             std::string bytes = readFile(patchFile(server));
             bytes[bytes.size() / 2] ^= 0x5a;
             writeFile(patchFile(server), bytes);
         }},
        {"missing", [&](const fs::path& server) { fs::remove(patchFile(server)); }},
        // Its own digest matches, so it is applied: it starts from other content (version 2
        // itself), and what it makes from version 1 is not the manifest's file.
        {"from other content",
         [&](const fs::path& server) {
             const auto other = root / "other";
             writeFile(other, v2["data/pack.bin"]);
             ASSERT_EQ(runProgram({"zstd", "-q", "-f", "--patch-from=" + other.string(),
                                   (published / "data/pack.bin").string(), "-o",
                                   patchFile(server).string()}),
                       0);
             auto index = nlohmann::json::parse(readFile(server / ".patches/index.json"));
             auto& entry = index["files"]["/data/pack.bin"][0];
             const std::string bytes = readFile(patchFile(server));
             entry["size"] = bytes.size();
             entry["sha256"] = digestOf(bytes);
             writeFile(server / ".patches/index.json", index.dump());
         }},
    };
    for (const Case& c : cases) {
        auto [requests, log] = update(c.name, c.change);
        // Each request is logged as it ends: the whole file may come after the small one.
        std::ranges::sort(requests);
        EXPECT_EQ(requests,
                  (std::vector<std::string>{patchUrl, "/.patches/index.json", "/data/pack.bin",
                                            "/index.html", "/version.json"}))
            << c.name << "\n"
            << log;
        EXPECT_THAT(log, HasSubstr("patch of /data/pack.bin failed")) << c.name;
        EXPECT_THAT(log, HasSubstr("fetching the whole file")) << c.name;
    }
}

TEST_F(Patches, APatchThatIsNotWhatTheIndexSaysCostsOnlyItsFile) {
    const auto patchFile = [&](const fs::path& server) { return server / patchUrl.substr(1); };
    const std::string garbage = noise(3 << 20, 7);
    const std::string& base = v1["data/pack.bin"];
    const std::string& made = v2["data/pack.bin"];
    // The server's patch replaced by `bytes`, with the size and digest the index lists for it.
    const auto served = [&](std::string bytes) {
        return [&, bytes](const fs::path& server) {
            writeFile(patchFile(server), bytes);
            auto index = nlohmann::json::parse(readFile(server / ".patches/index.json"));
            auto& entry = index["files"]["/data/pack.bin"][0];
            entry["size"] = bytes.size();
            entry["sha256"] = digestOf(bytes);
            writeFile(server / ".patches/index.json", index.dump());
        };
    };
    const auto declares = [&](std::size_t size) {
        return "declares " + std::to_string(size) + " bytes, not the " +
               std::to_string(made.size());
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string patch; // the path it is fetched at; empty: the one published
        std::string why;
    };
    const Case cases[] = {
        {"longer than listed",
         [&](const fs::path& server) {
             writeFile(patchFile(server), readFile(patchFile(server)) + garbage);
         },
         "", "larger than " + std::to_string(patchSize) + " bytes"},
        {"longer than listed, with no length",
         [&](const fs::path& server) {
             unannounced = readFile(patchFile(server)) + garbage;
             auto index = nlohmann::json::parse(readFile(server / ".patches/index.json"));
             index["files"]["/data/pack.bin"][0]["url"] = ".patches/unannounced.zst";
             writeFile(server / ".patches/index.json", index.dump());
         },
         "/.patches/unannounced.zst", "larger than " + std::to_string(patchSize) + " bytes"},
        // Small patches that would make far more than their file: refused from their header,
        // before anything is claimed or written.
        {"a frame that makes 64 MiB",
         served(framed(base, made + std::string((64 << 20) - made.size(), '\0'), true)), "",
         declares(64 << 20)},
        {"a frame that makes one byte more", served(framed(base, made + "x", true)), "",
         declares(made.size() + 1)},
        {"a frame that makes one byte less", served(framed(base, made.substr(1), true)), "",
         declares(made.size() - 1)},
        {"a frame that does not say what it makes", served(framed(base, made, false)), "",
         "no usable content size"},
    };
    for (const Case& c : cases) {
        auto [requests, log] = update(c.name, c.change, 5);
        std::vector<std::string> expected{c.patch.empty() ? patchUrl : c.patch,
                                          "/.patches/index.json", "/data/pack.bin", "/index.html",
                                          "/version.json"};
        std::ranges::sort(requests);
        std::ranges::sort(expected);
        EXPECT_EQ(requests, expected) << c.name << "\n" << log;
        EXPECT_THAT(log, HasSubstr("patch of /data/pack.bin failed")) << c.name;
        EXPECT_THAT(log, HasSubstr(c.why)) << c.name << "\n" << log;
        EXPECT_THAT(log, HasSubstr("fetching the whole file")) << c.name;
        // Nothing larger than the file itself was written on the way.
        EXPECT_LE(largestDropped, v2["data/pack.bin"].size()) << c.name;
    }
}

TEST_F(Patches, AnIndexThatCannotBeTrustedIsIgnoredWithOneLine) {
    const auto rewrite = [](std::function<void(nlohmann::json&)> edit) {
        return [edit](const fs::path& server) {
            auto index = nlohmann::json::parse(readFile(server / ".patches/index.json"));
            edit(index);
            writeFile(server / ".patches/index.json", index.dump());
        };
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* why;
    };
    const Case cases[] = {
        // A server that publishes no patches at all is not at fault: no line.
        {"missing", [](const fs::path& server) { fs::remove(server / ".patches/index.json"); },
         nullptr},
        {"not JSON",
         [](const fs::path& server) { writeFile(server / ".patches/index.json", "{\"files\":"); },
         "not a JSON object"},
        {"another version", rewrite([](auto& index) { index["version"] = "1"; }),
         "made for version \"1\""},
        {"an unknown path", rewrite([](auto& index) {
             index["files"]["/data/other.bin"] = index["files"]["/data/pack.bin"];
         }),
         "does not list: \"/data/other.bin\""},
        {"a wrong digest", rewrite([](auto& index) {
             index["files"]["/data/pack.bin"][0]["to"] = std::string(64, 'a');
         }),
         "another digest than the manifest's"},
        {"a URL outside its folder", rewrite([](auto& index) {
             index["files"]["/data/pack.bin"][0]["url"] = ".patches/../version.json";
         }),
         "\"url\""},
        // Only large files are listed: a longer index is refused as it arrives, good or not.
        {"over 1 MiB",
         [](const fs::path& server) {
             const fs::path file = server / ".patches/index.json";
             writeFile(file, readFile(file) + std::string(1 << 20, ' '));
         },
         "larger than 1 MiB"},
        // Small on the wire, large once decoded: the limit holds for what it decodes to.
        {"over 1 MiB once decoded",
         [](const fs::path& server) {
             const fs::path file = server / ".patches/index.json";
             std::string text = R"({"version":"2","files":{"/data/pack.bin":[{})";
             for (int i = 0; i < (4 << 20) / 3; ++i)
                 text += ",{}";
             writeFile(file, text + "]}}");
             ASSERT_EQ(runProgram({"gzip", "-k", "-9", file.string()}), 0);
             ASSERT_LT(fs::file_size(file.string() + ".gz"), 64u << 10);
         },
         "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        const auto [requests, log] = update(c.name, c.change);
        EXPECT_EQ(requests, (std::vector<std::string>{"/version.json", "/.patches/index.json",
                                                      "/data/pack.bin", "/index.html"}))
            << c.name << "\n"
            << log;
        if (!c.why) {
            EXPECT_EQ(log, "") << c.name;
            continue;
        }
        EXPECT_EQ(countOf(log, "\n"), 1) << c.name << "\n" << log;
        EXPECT_THAT(log, HasSubstr("patch index ignored")) << c.name;
        EXPECT_THAT(log, HasSubstr(c.why)) << c.name << "\n" << log;
    }
    // The compressed index was what came: nginx sent the small file.
    const auto logged = loggedRequests(nginx.accessLog(), 0);
    const auto last =
        std::ranges::find(logged | std::views::reverse, "/.patches/index.json", &Logged::path);
    ASSERT_NE(last, (logged | std::views::reverse).end());
    EXPECT_LT(last->bytes, 64u << 10) << *last;
}

} // namespace
} // namespace vantorix::test
