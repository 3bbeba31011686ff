// A content the game holds already, under another path or under one the release leaves out, is
// linked from there rather than fetched: a file that moved, two that swapped, a copy of a
// shipped file or of one that stays. By path or by digest alike, only new contents come from the
// server.
#include "nginx.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using updater::Updater;

TEST(HeldContent, AFileThatMovedOrSwappedOrCopiesAShippedOneIsNotFetchedAgain) {
    struct Case {
        const char* name;
        bool objects;
        // The moved file is written again after the check: it is fetched after all.
        bool touched;
    };
    for (const Case c : {Case{"by path", false, false}, Case{"by digest", true, false},
                         Case{"moved file written meanwhile", true, true}}) {
        SCOPED_TRACE(c.name);
        Nginx nginx;
        TempFolder root;
        const fs::path exe = root / "launcher";
        writeFile(exe, "the launcher");
        const Tree shipped{{"index.html", "<p>1</p>"}, {"js/app.js", "app 1"}};
        plant(root / "bundled", shipped);
        Tree v1 = shipped;
        v1["data/level.bin"] = noise(200'000, 1);
        v1["js/c.js"] = "c";
        v1["js/d.js"] = "d";
        v1["data/keep.bin"] = noise(50'000, 7);
        Tree v2 = shipped;
        v2["levels/level.bin"] = v1["data/level.bin"];
        v2["js/c.js"] = "d";
        v2["js/d.js"] = "c";
        v2["js/app-copy.js"] = "app 1";
        // Two paths want what c.js holds now; a copy of a file that stays, and is linked too.
        v2["js/c-again.js"] = "c";
        v2["data/keep.bin"] = v1["data/keep.bin"];
        v2["data/keep-copy.bin"] = v1["data/keep.bin"];
        v2["js/new.js"] = "new";
        const auto serve = [&](const Tree& tree) {
            for (const auto& [path, bytes] : tree) {
                writeFile(nginx.root() / path, bytes);
                writeFile(nginx.root() / release::objectPath("objects/", digestOf(bytes)), bytes);
            }
        };
        const auto manifestFor = [&](const std::string& version, const Tree& tree) {
            auto manifest = manifestOf(version, tree);
            if (c.objects)
                manifest.objects = "objects/";
            return manifest;
        };

        const Updater updater(root / "bundled", root / "data", nginx.origin(),
                              std::make_shared<platform::FileManager>(), exe);
        serve(v1);
        const auto manifest1 = manifestFor("1", v1);
        const auto changed1 = updater.changed(manifest1);
        ASSERT_TRUE(changed1);
        const auto installed = updater.apply(manifest1, *changed1, {});
        ASSERT_TRUE(installed) << installed.error().description;
        const std::size_t before = loggedRequests(nginx.accessLog(), 4).size();
        ASSERT_EQ(before, 4u);

        serve(v2);
        const auto manifest2 = manifestFor("2", v2);
        const auto changed2 = updater.changed(manifest2);
        ASSERT_TRUE(changed2);
        EXPECT_EQ(
            changed2->paths(),
            (std::vector<std::string>{"/data/keep-copy.bin", "/js/app-copy.js", "/js/c-again.js",
                                      "/js/c.js", "/js/d.js", "/js/new.js", "/levels/level.bin"}));
        EXPECT_EQ(updater.downloaded(manifest2, *changed2), 6u);
        // A later start, after an update in the background, still knows where they are.
        const auto again = updater.changed(manifest2);
        ASSERT_TRUE(again);
        EXPECT_EQ(updater.downloaded(manifest2, *again), 6u);
        if (c.touched)
            writeFile(root / "data/game/data/level.bin", v1["data/level.bin"]);
        const auto applied = updater.apply(manifest2, *changed2, {});
        ASSERT_TRUE(applied) << applied.error().description;

        Tree live = v2;
        for (const auto& [path, bytes] : shipped)
            live.erase(path); // served from the shipped copy, unchanged
        live[".version"] = "2";
        live[".bundle"] = stampOf(exe);
        EXPECT_TRUE(snapshot(root / "data/game") == live) << describe(snapshot(root / "data/game"));

        std::vector<std::string> wanted{"js/new.js"};
        if (c.touched)
            wanted.push_back("levels/level.bin");
        std::vector<std::string> expected;
        for (const auto& path : wanted)
            expected.push_back(
                "/" + (c.objects ? release::objectPath("objects/", digestOf(v2[path])) : path));
        const auto requests = loggedRequests(nginx.accessLog(), before + expected.size());
        std::vector<std::string> paths;
        for (std::size_t i = before; i < requests.size(); ++i)
            paths.push_back(requests[i].path);
        std::ranges::sort(paths);
        std::ranges::sort(expected);
        EXPECT_EQ(paths, expected);
    }
}

} // namespace
} // namespace vantorix::test
