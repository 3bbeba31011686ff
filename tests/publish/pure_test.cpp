// The pure steps of vantorix-publish: which names the launcher refuses, what --exclude leaves
// out, whether one path lies inside another, the manifest's bytes, and the command line.
#include "publish/exclusions.hpp"
#include "publish/manifest_text.hpp"
#include "publish/names.hpp"
#include "publish/options.hpp"
#include "publish/paths.hpp"
#include "release/manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantorix::publish {
namespace {

const std::string digestA(64, 'a');
const std::string digestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Names, RefusedPartAgreesWithTheLauncherReader) {
    // relative path -> the part a refusal names ("" when the launcher takes the file)
    const std::pair<std::string, std::string> cases[] = {
        {"index.html", ""},
        {"js/app.js", ""},
        {"-dash.js", ""},
        {"_x/-y/UPPER.JS", ""},
        {"a.b.c", ""},
        {"a./b.js", ""}, // a name may end with "."; only "/." and ".." are refused
        {"1/2/3.txt", ""},
        {".hidden", ".hidden"},
        {".git/config", ".git/"},
        {"a/.b/c/d", "a/.b/"},
        {"my file.png", "my file.png"},
        {"my dir/a.png", "my dir/"},
        {"caf\xC3\xA9.png", "caf\xC3\xA9.png"},
        {"a..b", "a..b"},
        {"a../b", "a../"},
        {"x~", "x~"},
        {"a+b.js", "a+b.js"},
        {"a:b/c", "a:b/"},
        {"tab\there", "tab\there"},
        {"ok/bad\\name", "ok/bad\\name"},
    };
    for (const auto& [relative, refused] : cases) {
        EXPECT_EQ(refusedPart(relative), refused) << relative;
        // The launcher's reader is the judge: a manifest listing only this path is accepted
        // exactly when nothing is refused.
        const std::string document =
            nlohmann::json{{"version", "1"}, {"files", {{manifestPath(relative), digestA}}}}.dump();
        EXPECT_EQ(release::parseManifest(document).has_value(), refused.empty()) << relative;
        EXPECT_EQ(launcherAccepts(manifestPath(relative)), refused.empty()) << relative;
    }
}

TEST(Names, DisplayNameKeepsALineOneLine) {
    EXPECT_EQ(displayName("a b"), "\"a b\"");
    EXPECT_EQ(displayName("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(displayName("x\ny\x7F"), "\"x\\x0Ay\\x7F\"");
    EXPECT_EQ(displayName("bad\xFFutf8\xC3\xA9"), "\"bad\\xFFutf8\\xC3\\xA9\"");
    EXPECT_EQ(displayName("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
}

TEST(Paths, InsideGoesByWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    const Case cases[] = {
        {"/home/studio/game", "/home/studio/game", true}, // the folder itself counts
        {"/home/studio/game/out", "/home/studio/game", true},
        {"/home/studio/game/a/b", "/home/studio/game", true},
        {"/home/studio/game2", "/home/studio/game", false}, // a longer name is not below it
        {"/home/studio/gam", "/home/studio/game", false},
        {"/home/studio", "/home/studio/game", false},
        {"/home/studio/game", "/home/studio/game/out", false},
        {"/home/other/game", "/home/studio/game", false},
        {"/home/studio/game", "/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(Exclusions, GlobsMatchNamesOrPaths) {
    struct Case {
        std::vector<std::string> globs;
        std::string relative;
        bool leftOut;
    };
    const Case cases[] = {
        {{"*.psd"}, "art/x.psd", true},
        {{"*.psd"}, "x.psd.txt", false},
        {{".*"}, ".git/config", true},
        {{".*"}, "a/b/.DS_Store", true},
        {{".*"}, "a/b.c", false},
        {{"src"}, "src/a.js", true},
        {{"src"}, "lib/src/a.js", true}, // a name glob matches at any depth
        {{"src"}, "srcs/a.js", false},
        {{"docs/*.md"}, "docs/a.md", true},
        {{"docs/*.md"}, "docs/x/a.md", false},     // "*" never crosses "/"
        {{"docs/*.md"}, "other/docs/a.md", false}, // a path glob starts at GAME_DIR
        {{"raw/drafts"}, "raw/drafts/a/b.png", true},
        {{"raw/drafts"}, "raw/draftsX/a", false},
        {{"/docs"}, "docs/a", true},
        {{"a/*"}, "a/b/c", true}, // the folder a/b matches, and so all in it
        {{"*"}, ".hidden", true},
        {{"[ab].txt"}, "a.txt", true},
        {{"[ab].txt"}, "c.txt", false},
        {{"x", "*.tmp"}, "d/e.tmp", true},
        {{}, "anything", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Exclusions(c.globs).leavesOut(c.relative), c.leftOut)
            << c.relative << " with " << c.globs.size() << " glob(s), first "
            << (c.globs.empty() ? "" : c.globs.front());
}

TEST(ManifestText, ExactBytesThatTheLauncherReadsBack) {
    release::Manifest manifest{"1.0 \"été\"", {{"/index.html", digestA}, {"/a/b.js", digestB}}};
    // Keys in byte order at every level, two-space indent, UTF-8 kept, a final line end.
    const std::string expected = R"({
  "files": {
    "/a/b.js": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "/index.html": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
  },
  "version": "1.0 \"été\""
}
)";
    EXPECT_EQ(manifestText(manifest), expected);
    EXPECT_EQ(release::parseManifest(manifestText(manifest)), manifest);

    const release::Manifest empty{"2", {}};
    EXPECT_EQ(manifestText(empty), "{\n  \"files\": {},\n  \"version\": \"2\"\n}\n");
    EXPECT_EQ(release::parseManifest(manifestText(empty)), empty);
}

TEST(Options, LifetimesAreWholeDaysOrHours) {
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"30d", 30 * 86400}, {"1h", 3600},
        {"12h", 12 * 3600},  {"3660d", 3660 * 86400},
        {"3661d", {}},       {"0d", {}},
        {"d", {}},           {"30", {}},
        {"30m", {}},         {"-1d", {}},
        {"+1d", {}},         {"1.5d", {}},
        {" 1d", {}},         {"99999999999999d", {}},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(parseLifetime(text), seconds) << text;
}

TEST(Options, CommandLines) {
    using Args = std::vector<std::string_view>;
    const auto parse = [](const Args& args) { return parseArguments(args); };

    const auto publish =
        parse({"game", "out", "--version=1.2", "--exclude", ".*", "--exclude=*.psd"});
    ASSERT_TRUE(publish) << publish.error().description;
    const auto& options = std::get<PublishOptions>(*publish);
    EXPECT_EQ(options.gameDir, "game");
    EXPECT_EQ(options.outDir, "out");
    EXPECT_EQ(options.version, "1.2");
    EXPECT_EQ(options.excludes, (std::vector<std::string>{".*", "*.psd"}));

    const auto dashed = parse({"--version", "1", "--", "-game", "out"});
    ASSERT_TRUE(dashed) << dashed.error().description;
    EXPECT_EQ(std::get<PublishOptions>(*dashed).gameDir, "-game");

    const auto check = parse({"--check", "http://127.0.0.1:1/updates"});
    ASSERT_TRUE(check) << check.error().description;
    EXPECT_EQ(std::get<CheckOptions>(*check).url, "http://127.0.0.1:1/updates");

    const auto signing = parse({"game", "out", "--version", "1", "--sign", "k.pem", "--sequence",
                                "18446744073709551615", "--expires=30d"});
    ASSERT_TRUE(signing) << signing.error().description;
    const auto& sign = std::get<PublishOptions>(*signing).signing;
    ASSERT_TRUE(sign);
    EXPECT_EQ(sign->key, "k.pem");
    EXPECT_EQ(sign->sequence, 18446744073709551615u);
    EXPECT_EQ(sign->lifetime, 30 * 86400);
    EXPECT_FALSE(std::get<PublishOptions>(*parse({"g", "o", "--version", "1"})).signing);

    const auto newKey = parse({"--new-key", "keys"});
    ASSERT_TRUE(newKey) << newKey.error().description;
    EXPECT_EQ(std::get<NewKeyOptions>(*newKey).dir, "keys");

    ASSERT_TRUE(parse({"game", "--help"}));
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parse({"game", "--help"})));

    const Args wrong[] = {
        {},
        {"game", "out"},
        {"game", "--version", "1"},
        {"game", "out", "extra", "--version", "1"},
        {"game", "out", "--version"},
        {"game", "out", "--version", ""},
        {"game", "out", "--version", "1", "--version", "2"},
        {"game", "out", "--version", "\xFF"},
        {"game", "out", "--version", "1", "--exclude", ""},
        {"game", "out", "--version", "1", "--bogus"},
        {"--check", "http://x", "game"},
        {"--check", "http://x", "--version", "1"},
        {"--check"},
        {"game", "out", "--version", "1", "--sequence", "3"},
        {"game", "out", "--version", "1", "--expires", "3d"},
        {"game", "out", "--version", "1", "--sign", "k", "--sequence", "-1"},
        {"game", "out", "--version", "1", "--sign", "k", "--sequence", "3x"},
        {"game", "out", "--version", "1", "--sign", "k", "--sequence", "18446744073709551616"},
        {"game", "out", "--version", "1", "--sign", "k", "--sign", "k"},
        {"game", "out", "--version", "1", "--sign", ""},
        {"--new-key", "keys", "--version", "1"},
        {"--new-key", "keys", "game"},
        {"--new-key", "keys", "--sign", "k"},
        {"--check", "http://x", "--new-key", "keys"},
    };
    for (const Args& args : wrong) {
        std::string joined;
        for (const auto arg : args)
            joined += std::string(arg) + " ";
        const auto parsed = parse(args);
        EXPECT_FALSE(parsed) << joined;
        if (!parsed) {
            EXPECT_EQ(parsed.error().description.find('\n'), std::string::npos) << joined;
            EXPECT_EQ(parsed.error().kind, Error::Kind::refused) << joined;
        }
    }
}

} // namespace
} // namespace vantorix::publish
