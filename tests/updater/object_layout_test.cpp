// A release published as objects: each changed file comes from under its digest in the folder
// the manifest names, once however many paths share it, and nothing is asked for by path.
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

TEST(ObjectLayout, EachChangedFileComesOnceFromUnderItsDigest) {
    Nginx nginx;
    TempFolder root;
    const fs::path exe = root / "launcher";
    writeFile(exe, "the launcher");
    const Tree v1{{"index.html", "<p>1</p>"}, {"js/app.js", "app 1"}};
    plant(root / "bundled", v1);
    // Two paths with the same content, a changed one, an unchanged one.
    const Tree v2{{"index.html", "<p>1</p>"},
                  {"js/app.js", "app 2"},
                  {"data/a.bin", noise(300'000, 3)},
                  {"data/copy-of-a.bin", noise(300'000, 3)}};
    // The server holds the objects alone, as a CDN might keep them under another folder.
    for (const auto& [path, bytes] : v2) {
        const auto digest = digestOf(bytes);
        writeFile(nginx.root() / release::objectPath("cdn/objects/", digest), bytes);
    }
    auto manifest = manifestOf("2", v2);
    manifest.objects = "cdn/objects/";

    const Updater updater(root / "bundled", root / "data", nginx.origin(),
                          std::make_shared<platform::FileManager>(), exe);
    const auto changed = updater.changed(manifest);
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->paths(),
              (std::vector<std::string>{"/data/a.bin", "/data/copy-of-a.bin", "/js/app.js"}));
    const auto applied = updater.apply(manifest, *changed, {});
    ASSERT_TRUE(applied) << applied.error().description;

    auto live = v2;
    live.erase("index.html"); // served from the shipped copy, unchanged
    live[".version"] = "2";
    live[".bundle"] = stampOf(exe);
    EXPECT_TRUE(snapshot(root / "data/game") == live) << describe(snapshot(root / "data/game"));
    // Two objects for three files: the shared content once.
    auto requests = loggedRequests(nginx.accessLog(), 2);
    std::vector<std::string> paths;
    for (const auto& request : requests) {
        EXPECT_EQ(request.status, 200) << request;
        paths.push_back(request.path);
    }
    std::ranges::sort(paths);
    std::vector<std::string> expected{
        "/" + release::objectPath("cdn/objects/", digestOf(v2.at("js/app.js"))),
        "/" + release::objectPath("cdn/objects/", digestOf(v2.at("data/a.bin")))};
    std::ranges::sort(expected);
    EXPECT_EQ(paths, expected);
}

} // namespace
} // namespace vantorix::test
