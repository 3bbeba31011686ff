// The start-up safety net over a real update server: a live folder that a power cut may have
// torn is hashed in full, whatever the digest record says; what differs is fetched again, and a
// folder that cannot be mended is set aside with its files kept in the download store.
#include "nginx.hpp"
#include "platform/file_identity.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/digest_cache.hpp"
#include "updater/settle.hpp"

#include <gtest/gtest.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using updater::SettleReport;
using updater::Updater;
using Outcome = SettleReport::Outcome;

const Tree release{
    {"data/pack.bin", std::string(40000, 'p')}, {"index.html", "<p>2</p>"}, {"js/app.js", "app 2"}};

class Settle : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(exe, "the launcher");
        plant(nginx.root(), release);
        // Version 2 went live and the machine lost power before the swap was on the disk.
        Tree live = release;
        live[".version"] = "2";
        live[".bundle"] = stampOf(exe);
        live[".manifest"] = manifestDocument("2", manifestOf("2", release).files);
        plant(dir / "game", live);
        writeFile(dir / "unsettled", "2");
    }

    Updater updater(const std::string& source) const {
        return Updater(root / "bundled", dir, source, std::make_shared<platform::FileManager>(),
                       exe);
    }

    // As a power cut may leave a file: its bytes gone, its length kept, and the digest record
    // still vouching for it.
    void tear(const std::string& path) const {
        const fs::path file = dir / "game" / path;
        writeFile(file, std::string(release.at(path).size(), '\0'));
        updater::DigestCache record;
        record.remember(file, platform::identify(file).value(), digestOf(release.at(path)));
        ASSERT_TRUE(record.save(dir / "digests"));
    }

    // Runs settle, checking that the count of files checked climbs to the whole manifest.
    SettleReport settle(const std::string& source, std::stop_token stop = {}) const {
        std::vector<std::size_t> counted;
        updater::RepairHooks hooks;
        hooks.checking = [&](std::size_t done, std::size_t total) {
            EXPECT_EQ(total, release.size());
            counted.push_back(done);
        };
        auto report = updater::settle(updater(source), hooks, std::move(stop));
        EXPECT_TRUE(std::ranges::is_sorted(counted));
        if (report.outcome != Outcome::setAside || report.damaged.size() > 0) {
            EXPECT_EQ(counted, (std::vector<std::size_t>{0, 1, 2, 3}));
        }
        return report;
    }

    Tree installed() const {
        Tree live = release;
        live[".version"] = "2";
        live[".bundle"] = stampOf(exe);
        live[".manifest"] = manifestDocument("2", manifestOf("2", release).files);
        return live;
    }

    Nginx nginx;
    TempFolder root;
    const fs::path dir = root / "data";
    const fs::path exe = root / "launcher";
};

TEST_F(Settle, ATornFileUnderAVouchingRecordIsFetchedAgainAndTheMarkGoes) {
    tear("js/app.js");
    ASSERT_TRUE(updater("").prepare());

    const auto report = settle(nginx.origin());

    EXPECT_EQ(report.outcome, Outcome::mended) << updater::describe(report);
    EXPECT_EQ(report.damaged, std::vector<std::string>{"/js/app.js"});
    EXPECT_TRUE(snapshot(dir / "game") == installed()) << describe(snapshot(dir / "game"));
    EXPECT_FALSE(fs::exists(dir / "unsettled"));
    EXPECT_EQ(loggedRequests(nginx.accessLog(), 1),
              (std::vector<Logged>{{"/js/app.js", 200, release.at("js/app.js").size()}}));
    EXPECT_FALSE(updater("").prepare()) << "the next start serves at once";
}

TEST_F(Settle, DamagedMarkersOverWholeFilesAreWrittenAgainWithNothingFetched) {
    writeFile(dir / "game" / ".bundle", "");
    writeFile(dir / "game" / ".version", std::string(1, '\0'));
    fs::remove(dir / "unsettled");
    ASSERT_TRUE(updater("").prepare());

    const auto report = settle(nginx.origin());

    EXPECT_EQ(report.outcome, Outcome::whole) << updater::describe(report);
    EXPECT_TRUE(snapshot(dir / "game") == installed()) << describe(snapshot(dir / "game"));
    EXPECT_TRUE(loggedRequests(nginx.accessLog(), 0).empty());
    EXPECT_FALSE(updater("").prepare());
}

// Without the update server, or when the player skips the check, the live folder cannot be
// trusted: it goes, and the shipped copy is served whole. Its files wait in the download store,
// so the next update of the same release fetches only the torn one.
TEST_F(Settle, AFolderThatCannotBeMendedIsSetAsideAndItsFilesWaitInTheStore) {
    for (const bool skipped : {false, true}) {
        SCOPED_TRACE(skipped ? "skipped" : "no server");
        fs::remove_all(dir);
        SetUp();
        tear("data/pack.bin");
        const auto before = loggedRequests(nginx.accessLog(), 0).size();
        std::stop_source skip;
        if (skipped)
            skip.request_stop();

        const auto report =
            settle(skipped ? nginx.origin() : "http://127.0.0.1:9", skip.get_token());

        EXPECT_EQ(report.outcome, Outcome::setAside);
        EXPECT_NE(report.why.find(skipped ? "skipped" : "could not be fetched"), std::string::npos)
            << report.why;
        EXPECT_FALSE(fs::exists(dir / "game"));
        EXPECT_FALSE(fs::exists(dir / "unsettled"));
        EXPECT_FALSE(updater("").prepare());

        const auto manifest = manifestOf("2", release);
        const auto changes = updater(nginx.origin()).changed(manifest);
        ASSERT_TRUE(changes);
        ASSERT_TRUE(updater(nginx.origin()).apply(manifest, *changes, {}));
        EXPECT_TRUE(snapshot(dir / "game").value().at("data/pack.bin") ==
                    release.at("data/pack.bin"));
        const auto fetched = loggedRequests(nginx.accessLog(), before + 1);
        ASSERT_EQ(fetched.size(), before + 1);
        EXPECT_EQ(fetched.back().path, "/data/pack.bin");
    }
}

TEST_F(Settle, AFolderWhoseManifestIsLostIsSetAside) {
    writeFile(dir / "game" / ".manifest", "");
    const auto report = settle(nginx.origin());
    EXPECT_EQ(report.outcome, Outcome::setAside);
    EXPECT_FALSE(fs::exists(dir / "game"));
    EXPECT_FALSE(fs::exists(dir / "unsettled"));
    EXPECT_TRUE(loggedRequests(nginx.accessLog(), 0).empty());
}

} // namespace
} // namespace vantorix::test
