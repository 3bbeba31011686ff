// `vantorix --verify`, the real launcher in a prefix of its own: damaged or missing game files
// are found against the installed update's manifest and fetched again through the staging
// folder and the swap; without a server the damage is reported and nothing is touched.
#include "harness.hpp"
#include "release/keys.hpp"
#include "release/signature.hpp"

#include "platform/file_identity.hpp"
#include "updater/digest_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const Files shipped = {{"index.html", "<p>1</p>"}, {"js/app.js", "app 1"}, {"style.css", "s"}};
// Version 2 changed two files; style.css is served from the shipped copy.
const Files release = {{"index.html", "<p>2</p>"}, {"js/app.js", "app 2"}, {"style.css", "s"}};
const Files brought = {{"index.html", "<p>2</p>"}, {"js/app.js", "app 2"}};

struct Ran {
    std::optional<int> status;
    std::string output;
};

Ran verify(const Install& install, const std::string& updateUrl) {
    Child launcher({"sh", "-c", "exec \"$0\" --verify 2>&1 </dev/null", install.exe().string()},
                   {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=" + install.dataHome().string(),
                    "XDG_CONFIG_HOME=" + install.configHome().string(),
                    "VANTORIX_UPDATE_URL=" + updateUrl},
                   true);
    std::string output = launcher.readAll(Clock::now() + 30s).value_or("(no end of output)");
    return {launcher.wait(Clock::now() + 10s), std::move(output)};
}

// The launcher installed as version 2 left it: the files it brought, the markers, the
// manifest as fetched and, when releases are signed, its signature and the trusted key.
void installRelease(const Install& install, bool signing) {
    const std::string manifest = manifestJson("2", release);
    Files live = brought;
    live[".version"] = "2";
    live[".bundle"] = install.stamp();
    live[".manifest"] = manifest;
    if (signing) {
        const auto key = release::PrivateKey::generate().value();
        writeFile(install.root() / "share/vantorix/keys/1-public-key.pem", key.publicPem());
        release::SignatureFile file;
        file.key = key.id();
        file.manifest = sha256Hex(manifest);
        file.sequence = 3;
        file.signature = key.sign(release::signedText(file));
        live[".signature"] = release::signatureFileText(file);
    }
    writeTree(install.live(), live);
}

TEST(Verify, DamagedAndMissingFilesAreFetchedAgain) {
    struct Case {
        const char* row;
        std::function<void(const Install&)> damage;
        std::vector<std::string> fetched; // the damaged files, which are fetched again
    };
    const Case cases[] = {
        {"all match", [](const Install&) {}, {}},
        {"a flipped byte in a live file",
         [](const Install& install) { writeFile(install.live() / "js/app.js", "app 3"); },
         {"/js/app.js"}},
        {"a live file that lost its content under a digest record that still vouches for it",
         [](const Install& install) {
             // As a power cut may leave it: the file's identity and the record agree, the
             // bytes do not. Verify must hash it all the same.
             const fs::path file = install.live() / "js/app.js";
             writeFile(file, "app 3");
             updater::DigestCache record;
             record.remember(file, platform::identify(file).value(), sha256Hex("app 2"));
             ASSERT_TRUE(record.save(install.data() / "digests"));
         },
         {"/js/app.js"}},
        {"a live file deleted (the shipped copy's older one shows through)",
         [](const Install& install) { fs::remove(install.live() / "index.html"); },
         {"/index.html"}},
        {"a damaged file of the shipped copy, mended in the live folder",
         [](const Install& install) {
             writeFile(install.root() / "share/vantorix/game/style.css", "S");
         },
         {"/style.css"}},
    };
    for (const bool signing : {false, true})
        for (const Case& c : cases) {
            const std::string row = std::string(c.row) + (signing ? ", signed" : "");
            Install install(shipped);
            installRelease(install, signing);
            const Files before = readTree(install.live());
            c.damage(install);
            UpdateServer server("2", release);

            const Ran ran = verify(install, server.origin());
            EXPECT_EQ(ran.status, 0) << row << "\n" << ran.output;
            if (c.fetched.empty()) {
                EXPECT_THAT(ran.output, HasSubstr("Checked 3 files of version 2: all match."))
                    << row;
            } else {
                EXPECT_THAT(ran.output, HasSubstr(c.fetched.front() + "\n")) << row;
                EXPECT_THAT(ran.output, HasSubstr("fetched again.")) << row;
            }
            for (const auto& [path, bytes] : release) {
                const bool expected = std::ranges::count(c.fetched, "/" + path) > 0;
                EXPECT_EQ(server.requests("/" + path), expected ? 1u : 0u) << row << ": " << path;
            }
            EXPECT_EQ(server.requests("/version.json"), 0u) << row;

            // The live folder is version 2 again, laid over the shipped copy as the server
            // serves it; the markers and the kept manifest are as they were.
            Files after = readTree(install.live());
            Files served = readTree(install.root() / "share/vantorix/game");
            for (const auto& [path, bytes] : after)
                if (!path.starts_with("."))
                    served[path] = bytes;
            served.erase(".manifest");
            EXPECT_EQ(served, release) << row;
            for (const auto& [path, bytes] : before) {
                if (path.starts_with(".")) {
                    EXPECT_EQ(after[path], bytes) << row << ": " << path;
                }
            }
            EXPECT_FALSE(fs::exists(install.data() / "game.new")) << row;
            EXPECT_FALSE(fs::exists(install.data() / "game.old")) << row;
        }
}

TEST(Verify, WithTheServerDownTheDamageIsReportedAndNothingIsTouched) {
    for (const bool signing : {false, true}) {
        Install install(shipped);
        installRelease(install, signing);
        writeFile(install.live() / "js/app.js", "app 3");
        fs::remove(install.live() / "index.html");
        // The record of digests is a cache beside the game folders; only those must stay.
        const auto gameFolders = [&] {
            Files files = readTree(install.data());
            files.erase("digests");
            return files;
        };
        const Files before = gameFolders();

        const Ran ran = verify(install, unreachable);
        EXPECT_EQ(ran.status, 1) << ran.output;
        EXPECT_THAT(ran.output, HasSubstr("2 damaged or missing.\n  /index.html\n  /js/app.js\n"));
        EXPECT_THAT(ran.output, HasSubstr("They were not mended"));
        EXPECT_EQ(gameFolders(), before);
        EXPECT_FALSE(fs::exists(install.data() / "game.new"));
    }
}

TEST(Verify, WithoutAnInstalledUpdateTheShippedCopyIsCheckedAgainstItsOwnManifest) {
    Install install(shipped);
    writeFile(install.root() / "share/vantorix/game/.manifest", manifestJson("shipped", shipped));
    UpdateServer server("2", release);
    {
        const Ran ran = verify(install, server.origin());
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_THAT(ran.output, HasSubstr("No update is installed, so the files were checked "
                                          "against what this build shipped"));
        EXPECT_THAT(ran.output, HasSubstr("Checked 3 files: all match."));
    }
    // The shipped copy cannot be mended from a server that serves another version.
    writeFile(install.root() / "share/vantorix/game/js/app.js", "damaged");
    const Ran ran = verify(install, server.origin());
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_THAT(ran.output, HasSubstr("/js/app.js"));
    EXPECT_THAT(ran.output, HasSubstr("reinstall the launcher"));
    EXPECT_FALSE(fs::exists(install.data()));

    // A kept manifest whose signature no longer holds is not believed.
    const auto key = release::PrivateKey::generate().value();
    writeFile(install.root() / "share/vantorix/keys/1-public-key.pem", key.publicPem());
    writeTree(install.live(), {{".version", "2"},
                               {".bundle", install.stamp()},
                               {".manifest", manifestJson("2", release)},
                               {".signature", "{}"}});
    const Ran unsigned_ = verify(install, server.origin());
    EXPECT_EQ(unsigned_.status, 1) << unsigned_.output;
    EXPECT_THAT(
        unsigned_.output,
        HasSubstr("The installed update's signature does not hold, so the files were checked "
                  "against what this build shipped"));
    EXPECT_EQ(server.requests("/js/app.js"), 0u);
}

TEST(Verify, ABrokenShippedKeyEndsTheLauncherNamingTheFile) {
    Install install(shipped);
    const fs::path key = install.root() / "share/vantorix/keys/1-public-key.pem";
    writeFile(key, "not a key\n");
    const Ran ran = verify(install, unreachable);
    EXPECT_NE(ran.status, 0);
    EXPECT_THAT(ran.output, HasSubstr(key.string() + ": not a PEM public key"));
    EXPECT_FALSE(fs::exists(install.data()));
}

} // namespace
} // namespace vantorix::test
