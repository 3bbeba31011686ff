// The update flow's paths with steps of the test's own and a GLib main loop, no display: what
// the listener hears, which steps ran, and the "[update]" lines, for every way a flow can end.
#include "app/update_flow.hpp"
#include "updater/updater.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

namespace vantorix::app {
namespace {

using namespace std::chrono_literals;

// none and refused give an error, upToDate an empty optional, and manifest, forged and slow a
// manifest of three files. untilStopped gives a cancelled error once a stop comes, or a manifest
// if none does; throws lets an exception out.
enum class Check { none, refused, upToDate, manifest, forged, untilStopped, slow, throws };
// none is an empty list of paths, which still leads on to apply(); only a stopped comparison gives
// no list. some and slow name every file of the manifest.
enum class Changed { some, none, slow, untilStopped, throws };

// A version that tries to end its log line and write one of its own, then clear the screen.
const std::string forgedVersion =
    "9.9\n2026-01-01 00:00:00.000 vantorix[1] [update] now on 10.0-FAKE\x1b[2J";
// The line break and the escape byte are each spelled out as visible characters, so the version
// stays within one log line. Left raw, updateLines would split it and find a second "[update]"
// line claiming 10.0-FAKE.
const std::string forgedEscaped =
    "9.9\\n2026-01-01 00:00:00.000 vantorix[1] [update] now on 10.0-FAKE\\x1B[2J";
// pastCheckpoint succeeds whether or not a stop comes, untilStopped only when none does. fails
// reports one file first, throws reports nothing, and floods sends its many shares before counting
// the files as succeeds does.
enum class Apply { succeeds, fails, untilStopped, pastCheckpoint, throws, floods };
// What the verification of an unsettled live folder finds.
enum class Settle { whole, mends, untilStopped };
// How a fetch in the background after a skip goes.
enum class Ahead { succeeds, fails, untilStopped };
// Large enough that passing reports on one by one would show: the flood test demands that the
// listener gets fewer than a tenth of them, 10'000.
constexpr int floodReports = 100'000;

// Steps that do as told and say which point they have reached, so that the test can skip there.
class FakeSteps final : public UpdateSteps {
  public:
    // settle matters only to a flow started with a reason to verify; the tests that call start()
    // without one expect no "checking" event.
    FakeSteps(Check check, Changed changed, Apply apply, Settle settle = Settle::whole)
        : checkMode_(check), changedMode_(changed), applyMode_(apply), settleMode_(settle) {}

    const std::string& source() const override { return source_; }

    // Runs ahead of check() when the flow is started with a reason. The hooks feed the listener
    // while it works, and the returned report becomes the one "checked 3 files of version 1" line
    // in the log.
    updater::SettleReport settle(const updater::RepairHooks& hooks,
                                 std::stop_token stop) const override {
        ++settles;
        // Four calls, 0 to 3 of 3, which the recorder merges into "checking 3 of 3".
        for (std::size_t done = 0; done <= 3; ++done)
            hooks.checking(done, 3);
        // The outcome is left at its default for a whole folder, and the test expects that default
        // to be logged as "all whole".
        updater::SettleReport report;
        report.version = "1";
        report.checked = 3;
        // The point is reached after the last checking report. Without a stop the report keeps its
        // default outcome, so the skipped case would fail on its log line and on the comparison
        // that follows.
        if (settleMode_ == Settle::untilStopped) {
            reach("verify");
            if (waitFor(stop)) {
                // Set aside, not an error: the reason given here ends the log line after "playing
                // the shipped copy".
                report.outcome = updater::SettleReport::Outcome::setAside;
                report.why = "the check was skipped";
            }
        } else if (settleMode_ == Settle::mends) {
            // One damaged file out of three: fetching(1) is heard as "started 1" and progress(1)
            // as "1 of 1", a run of its own before the update's "started 3".
            report.damaged = {"/b.css"};
            hooks.fetching(1);
            hooks.progress(1);
            report.outcome = updater::SettleReport::Outcome::mended;
        }
        return report;
    }

    // Three kinds of answer: an error ends the flow with a log line, an empty optional ends it
    // without one, and a manifest takes it on to changed(). This step has no counter, so the cases
    // judge it by the log and by what ran after it.
    CheckOutcome check(std::stop_token stop) const override {
        switch (checkMode_) {
        case Check::none:
            return std::unexpected(updater::Error(updater::Error::Kind::badServerResponse,
                                                  "answered with status 404"));
        // The kind sets this apart from a server that gave no manifest: the log must say that the
        // manifest was refused, and why, instead of "no manifest from".
        case Check::refused:
            return std::unexpected(
                updater::Error(updater::Error::Kind::refused,
                               std::string(updater::Updater::refusedManifest) +
                                   "the signature expired on 2026-01-01T00:00:00Z"));
        case Check::upToDate:
            return std::nullopt;
        case Check::untilStopped:
            // Announced before the wait, because the test calls cancel() only after it has seen
            // this point.
            reach("check");
            if (waitFor(stop))
                return std::unexpected(updater::cancelled("the request was cancelled"));
            break; // never stopped: the update goes on, which the case's counts catch
        // The flow has to catch this itself, log "the check failed: std::bad_alloc" and still end.
        case Check::throws:
            throw std::bad_alloc();
        // Does not look at the stop token, so a manifest comes back even when the skip fell during
        // the check. That lets the background test see the flow go on to compare and fetch ahead.
        case Check::slow:
            reach("check");
            std::this_thread::sleep_for(300ms); // long enough to skip during it
            break;
        case Check::manifest:
        case Check::forged:
            break;
        }
        // The three files share one digest, as the fake steps hash nothing; the paths and their
        // number are what the cases rely on.
        return release::Manifest{checkMode_ == Check::forged ? forgedVersion : "2",
                                 {{"/a.js", digest}, {"/b.css", digest}, {"/c.png", digest}}};
    }

    // An empty optional means that the comparison was stopped, an empty list that nothing differs.
    // The flow treats them differently: the first ends in "cancelled" without apply(), the second
    // still applies and logs "now on 2".
    std::optional<updater::ChangeSet> changed(const release::Manifest& manifest,
                                              std::stop_token stop) const override {
        // Counted on entry, so a comparison that throws or is stopped counts as well: the disk on
        // fire case expects one comparison and no apply.
        ++compares;
        if (changedMode_ == Changed::throws)
            throw std::runtime_error("disk on fire");
        // 300 ms against the 100 ms notice delay that the test passes for this case, so
        // "comparing" is heard before the list is ready.
        if (changedMode_ == Changed::slow)
            std::this_thread::sleep_for(300ms); // well past the notice
        // If no stop comes, the full list is returned and apply() runs, which the case's expected
        // zero applies catches.
        if (changedMode_ == Changed::untilStopped) {
            reach("compare");
            if (waitFor(stop))
                return std::nullopt;
        }
        std::vector<std::string> paths;
        if (changedMode_ != Changed::none)
            for (const auto& [path, sha] : manifest.files)
                paths.push_back(path);
        return paths;
    }

    // Two kinds of report: progress counts whole files, fraction gives the share of the download
    // between 0 and 1. An error keeps the current version, and the flow logs its message.
    std::expected<void, updater::Error> apply(const release::Release&,
                                              const updater::ChangeSet& changed,
                                              std::function<void(std::int64_t)> progress,
                                              std::function<void(double)> fraction,
                                              std::stop_token stop) const override {
        // Counted before the outcome is known, so failed, stopped and throwing applies count as
        // one too.
        ++applies;
        const auto n = static_cast<std::int64_t>(changed.size());
        switch (applyMode_) {
        // The last share is 100000 / 100001, just short of 1. The 1.0 that the flood test expects
        // at the end must therefore come from the flow, once the third file is counted below.
        case Apply::floods:
            // Byte counts as a fast download reports them, many to each main-loop turn.
            for (int i = 1; i <= floodReports; ++i)
                fraction(i / (floodReports + 1.0));
            break;
        case Apply::throws:
            throw std::bad_alloc();
        // One file is reported first, so the listener hears "1 of 3" before the end: a failure
        // midway, not at the start.
        case Apply::fails:
            progress(1);
            return std::unexpected(updater::Error{updater::Error::Kind::network,
                                                  "http://updates.test/b.css: Connection reset"});
        // The report goes out before the point is announced. With no stop the step succeeds, and
        // the log would then say "now on 2" where the case expects "cancelled".
        case Apply::untilStopped:
            progress(1);
            reach("download");
            if (!waitFor(stop))
                return {};
            return std::unexpected(updater::Error{updater::Error::Kind::cancelled, "cancelled"});
        case Apply::pastCheckpoint:
            for (std::int64_t i = 1; i <= n; ++i)
                progress(i);
            // Past this point the update completes whatever the player does.
            reach("checkpoint");
            // The result is ignored on purpose: the wait only gives the skip time to arrive, and
            // success follows either way.
            waitFor(stop);
            return {};
        case Apply::succeeds:
            break;
        }
        // Reached by succeeds and floods: the files are counted 1, 2, 3, and the recorder keeps "3
        // of 3".
        for (std::int64_t i = 1; i <= n; ++i)
            progress(i);
        return {};
    }

    // Answers with a number the test sets, whatever the manifest. When it equals the number of
    // changed files, the flow installs without an "updateStarted" call.
    std::size_t downloaded(const release::Manifest&, const updater::ChangeSet&) const override {
        return held;
    }

    // The counterpart of apply() after a skip into the background: it takes the same callbacks,
    // but its counts reach the listener through updateInBackground, and success is logged as
    // downloaded, not as installed.
    std::expected<void, updater::Error> fetchAhead(const release::Release&,
                                                   const updater::ChangeSet& changed,
                                                   std::function<void(std::int64_t)> progress,
                                                   std::function<void(double)> fraction,
                                                   std::stop_token stop) const override {
        ++fetches;
        const auto n = static_cast<std::int64_t>(changed.size());
        // Reported before the modes part, so that the failed and the stopped fetch both leave
        // "background 2: 1 of 3" in the events.
        progress(1);
        fraction(0.5);
        if (ahead == Ahead::fails)
            return std::unexpected(updater::Error{updater::Error::Kind::network,
                                                  "http://updates.test/c.png: Connection reset"});
        if (ahead == Ahead::untilStopped) {
            // Tells the test that the fetch is under way; the "turned off while fetching" case
            // cancels the flow here.
            reach("fetch");
            if (waitFor(stop))
                return std::unexpected(updater::cancelled("the request was cancelled"));
        }
        // Starts at 2 because the first file was reported above.
        for (std::int64_t i = 2; i <= n; ++i)
            progress(i);
        fraction(1);
        return {};
    }

    // Called from the test's loop while a step may be adding points from another thread, hence the
    // lock.
    bool reached(const std::string& point) const {
        std::lock_guard lock(mutex_);
        return reached_.contains(point);
    }

    // Atomic because the steps raise them outside the test's thread, and one test reads applies
    // while the flow is still running; mutable because the interface's methods are const.
    mutable std::atomic<int> settles{0}, compares{0}, applies{0}, fetches{0};
    // Set before the flow starts.
    Ahead ahead = Ahead::succeeds;
    // How many of the three files count as already downloaded; 3 leaves nothing to fetch.
    std::size_t held = 0;

  private:
    // A placeholder in the form of a SHA-256 digest: the steps carry it in the manifest but
    // compare no file with it.
    static constexpr const char* digest =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

    // Points are never removed, so the test cannot miss one by looking late. Steps that block call
    // this before waitFor, or the test would not know when to skip.
    void reach(const std::string& point) const {
        std::lock_guard lock(mutex_);
        reached_.insert(point);
    }
    // Blocks until the flow requests a stop; false when none came within a few seconds.
    static bool waitFor(const std::stop_token& stop) {
        // A limit well below the 15 s the tests wait, so a stop that never comes shows as wrong
        // counts or log lines and not as a test that hangs.
        for (const auto deadline = std::chrono::steady_clock::now() + 3s;
             !stop.stop_requested() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
        // Asked again after the loop, so a stop that arrives just as the time runs out still
        // counts.
        return stop.stop_requested();
    }

    Check checkMode_;
    Changed changedMode_;
    Apply applyMode_;
    Settle settleMode_;
    std::string source_ = "http://updates.test";
    mutable std::mutex mutex_;
    mutable std::set<std::string> reached_;
};

// Reports that come faster than the main loop takes them are merged, so a run of counts may
// arrive as its last one alone: the recorder keeps a count only when the next report does not
// replace it, and a count that went back stays, to fail the comparison.
class Recorder final : public UpdateListener {
  public:
    void updateVerifying(long long done, long long total) override {
        // Merged like the download's counts: only the last of a run is kept.
        if (!events.empty() && events.back().starts_with("checking "))
            events.pop_back();
        // Whatever the order of the counts, the newest one wins here; unlike updateProgressed, a
        // count that goes back leaves no trace.
        events.push_back("checking " + std::to_string(done) + " of " + std::to_string(total));
    }
    void updateComparing() override { events.push_back("comparing"); }
    void updateStarted(long long total) override {
        // Without this, the first count of a new run could remove its "started" line. After "1 of
        // 1" in the mended case lastDone is 1, and "1 of 3" would then pop "started 3".
        lastDone.reset();
        events.push_back("started " + std::to_string(total));
    }
    // Counts 1, 2, 3 leave just "3 of 3", while 2 followed by 1 leaves both. Equal counts merge
    // too, because a byte report can raise the share without another file being finished.
    void updateProgressed(long long done, long long total, double fraction) override {
        ++reports;
        // Shares are kept unmerged, so the flood test can check the order of every report that got
        // through.
        shares.push_back(fraction);
        if (lastDone && done >= *lastDone && !events.empty())
            events.pop_back();
        lastDone = done;
        events.push_back(std::to_string(done) + " of " + std::to_string(total));
    }
    void updateInBackground(const std::string& version, long long done, long long total,
                            double) override {
        // The version is part of the prefix, so only reports on the same release replace one
        // another.
        const std::string prefix = "background " + version + ": ";
        if (!events.empty() && events.back().starts_with(prefix))
            events.pop_back();
        events.push_back(prefix + std::to_string(done) + " of " + std::to_string(total));
    }
    void updateReady(const std::string& version) override { events.push_back("ready " + version); }
    // The tests turn the main loop until this is the last event, so a flow that never calls it
    // runs into their deadline.
    void updateEnded() override {
        lastDone.reset();
        events.push_back("ended");
    }

    // No lock: the tests read it between turns of the main loop, which relies on the flow calling
    // its listener from that loop and not from the thread of the steps.
    std::vector<std::string> events;
    std::vector<double> shares;
    int reports = 0;

  private:
    // The count of the last report in the current run; empty means that the next report begins a
    // run and must not replace the event before it.
    std::optional<long long> lastDone;
};

// One row: how the three steps behave, where the player skips, and what must come out of it. The
// events are in the recorder's merged form.
struct Case {
    const char* name;
    Check check;
    Changed changed;
    Apply apply;
    const char* skipAt; // the point, or the listener's event, where the player skips, or none
    std::vector<std::string> events;
    // How often changed() and apply() must have been entered; 0 applies shows that the flow ended
    // before it touched the files.
    int compares, applies;
    std::vector<std::string> logged; // every "[update]" line, in order
};

// Keeps the lines that carry the tag and cuts what stands before it, such as the time and process
// number, which differ from run to run.
std::vector<std::string> updateLines(const std::string& output) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < output.size();) {
        auto end = output.find('\n', start);
        // A last line without a line break still counts; start then passes the end of the output
        // and the loop stops.
        if (end == std::string::npos)
            end = output.size();
        const auto line = output.substr(start, end - start);
        // The first tag in the line is the one used, so a forged version that holds a second
        // "[update]" remains part of its line.
        if (const auto at = line.find("[update]"); at != std::string::npos)
            lines.push_back(line.substr(at));
        start = end + 1;
    }
    return lines;
}

// What a full download of three files leaves in the recorder: the counts 1 and 2 have been
// replaced by the last.
const std::vector<std::string> allProgress{"started 3", "3 of 3"};

// Takes its first list by value, so allProgress is copied and stays as it is for the other rows.
std::vector<std::string> then(std::vector<std::string> events,
                              const std::vector<std::string>& more) {
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

// One case to a row, as a table reads.
// clang-format off
const Case cases[] = {
    {"no manifest",
     Check::none,
     Changed::some,
     Apply::succeeds,
     nullptr,
     {"ended"},
     0,
     0,
     {"[update] no manifest from http://updates.test/version.json: answered with status 404"}},
    {"a refused manifest",
     Check::refused,
     Changed::some,
     Apply::succeeds,
     nullptr,
     {"ended"},
     0,
     0,
     {"[update] refused the manifest: the signature expired on 2026-01-01T00:00:00Z"}},
    {"up to date", Check::upToDate, Changed::some, Apply::succeeds, nullptr, {"ended"}, 0, 0, {}},
    {"no change",
     Check::manifest,
     Changed::none,
     Apply::succeeds,
     nullptr,
     {"ended"},
     1,
     1,
     {"[update] http://updates.test -> 2: 0 changed file(s)", "[update] now on 2"}},
    {"an update",
     Check::manifest,
     Changed::some,
     Apply::succeeds,
     nullptr,
     then(allProgress, {"ended"}),
     1,
     1,
     {"[update] http://updates.test -> 2: 3 changed file(s)", "[update] now on 2"}},
    {"a forged version",
     Check::forged,
     Changed::some,
     Apply::succeeds,
     nullptr,
     then(allProgress, {"ended"}),
     1,
     1,
     {"[update] http://updates.test -> " + forgedEscaped + ": 3 changed file(s)",
      "[update] now on " + forgedEscaped}},
    {"a failed download",
     Check::manifest,
     Changed::some,
     Apply::fails,
     nullptr,
     {"started 3", "1 of 3", "ended"},
     1,
     1,
     {"[update] http://updates.test -> 2: 3 changed file(s)",
      "[update] kept the current version: http://updates.test/b.css: Connection reset"}},
    {"skip during the check",
     Check::untilStopped,
     Changed::some,
     Apply::succeeds,
     "check",
     {"ended"},
     0,
     0,
     {"[update] no manifest from http://updates.test/version.json: the request was cancelled"}},
    {"a slow comparison",
     Check::manifest,
     Changed::slow,
     Apply::succeeds,
     nullptr,
     then({"comparing"}, then(allProgress, {"ended"})),
     1,
     1,
     {"[update] http://updates.test -> 2: 3 changed file(s)", "[update] now on 2"}},
    {"skip during a slow comparison",
     Check::manifest,
     Changed::untilStopped,
     Apply::succeeds,
     "comparing",
     {"comparing", "ended"},
     1,
     0,
     {"[update] kept the current version: cancelled"}},
    {"skip during the downloads",
     Check::manifest,
     Changed::some,
     Apply::untilStopped,
     "download",
     {"started 3", "1 of 3", "ended"},
     1,
     1,
     {"[update] http://updates.test -> 2: 3 changed file(s)",
      "[update] kept the current version: cancelled"}},
    {"skip after the checkpoint",
     Check::manifest,
     Changed::some,
     Apply::pastCheckpoint,
     "checkpoint",
     then(allProgress, {"ended"}),
     1,
     1,
     {"[update] http://updates.test -> 2: 3 changed file(s)", "[update] now on 2"}},
    {"out of memory in the check",
     Check::throws,
     Changed::some,
     Apply::succeeds,
     nullptr,
     {"ended"},
     0,
     0,
     {"[update] the check failed: std::bad_alloc"}},
    {"an exception in change detection",
     Check::manifest,
     Changed::throws,
     Apply::succeeds,
     nullptr,
     {"ended"},
     1,
     0,
     {"[update] kept the current version: disk on fire"}},
    {"out of memory in apply",
     Check::manifest,
     Changed::some,
     Apply::throws,
     nullptr,
     {"started 3", "ended"},
     1,
     1,
     {"[update] http://updates.test -> 2: 3 changed file(s)",
      "[update] kept the current version: std::bad_alloc"}},
};
// clang-format on

TEST(UpdateFlow, EveryPathEndsOnceAndReportsInOrder) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New steps and a new recorder for each row, so that counters, points and events start
        // empty.
        auto steps = std::make_shared<FakeSteps>(c.check, c.changed, c.apply);
        auto recorder = std::make_shared<Recorder>();
        // Only the comparisons made slow on purpose last long enough for the notice; every
        // other case would be done long before it even on a busy machine.
        const bool slow = c.changed == Changed::slow || c.changed == Changed::untilStopped;
        // The flow gets only a weak pointer, so the recorder lives as long as the test holds it.
        // The last argument is how long a comparison may take before "comparing" is announced.
        auto flow = std::make_shared<UpdateFlow>(steps, std::weak_ptr<UpdateListener>(recorder),
                                                 slow ? 100ms : 60s);

        // Before start(), so that the flow's first line is in the capture.
        testing::internal::CaptureStderr();
        flow->start();
        bool skipped = false;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while ((recorder->events.empty() || recorder->events.back() != "ended") &&
               std::chrono::steady_clock::now() < deadline) {
            const auto& events = recorder->events;
            // skipAt may name a step's point or an event. For "comparing" it is the event, a step
            // later than the point "compare", so the player skips only after the notice has been
            // shown.
            if (c.skipAt && !skipped &&
                (steps->reached(c.skipAt) ||
                 std::find(events.begin(), events.end(), c.skipAt) != events.end())) {
                flow->cancel();
                skipped = true;
            }
            // Does not block: the loop has to come back and look at the steps' points, which do
            // not wake the main loop.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        // Nothing may follow the end: let stray reports arrive if there are any.
        for (const auto until = std::chrono::steady_clock::now() + 50ms;
             std::chrono::steady_clock::now() < until;)
            g_main_context_iteration(nullptr, FALSE);
        const auto output = testing::internal::GetCapturedStderr();

        EXPECT_EQ(recorder->events, c.events);
        EXPECT_EQ(steps->compares, c.compares);
        EXPECT_EQ(steps->applies, c.applies);
        EXPECT_EQ(updateLines(output), c.logged) << output;
        EXPECT_FALSE(flow->busy());
        // Also shows that the point of the skip was reached; without this, a row whose skip never
        // happened could pass as a plain update.
        EXPECT_EQ(skipped, c.skipAt != nullptr);
    }
}

// After an unclean end the live folder is verified in full before the check; a skip there sets
// it aside and skips the update too.
TEST(UpdateFlow, AnUnsettledLiveFolderIsVerifiedBeforeTheCheck) {
    // compares tells whether the update went on after the verification: 1 when it settled, 0 when
    // the skip ended the flow.
    struct SettleCase {
        const char* name;
        Settle settle;
        bool skip;
        std::vector<std::string> events;
        int compares;
        std::vector<std::string> logged;
    };
    // The reason handed to start() ends this line, and it comes first in all three cases.
    const std::string asked = "[update] verifying every game file before play: a power cut";
    const SettleCase settleCases[] = {
        {"whole",
         Settle::whole,
         false,
         {"checking 3 of 3", "started 3", "3 of 3", "ended"},
         1,
         {asked, "[update] checked 3 files of version 1: all whole",
          "[update] http://updates.test -> 2: 3 changed file(s)", "[update] now on 2"}},
        {"mended",
         Settle::mends,
         false,
         {"checking 3 of 3", "started 1", "1 of 1", "started 3", "3 of 3", "ended"},
         1,
         {asked, "[update] checked 3 files of version 1: 1 damaged, fetched again",
          "[update] http://updates.test -> 2: 3 changed file(s)", "[update] now on 2"}},
        {"skipped",
         Settle::untilStopped,
         true,
         {"checking 3 of 3", "ended"},
         0,
         {asked, "[update] checked 3 files of version 1: set the live folder aside, playing "
                 "the shipped copy: the check was skipped"}},
    };
    for (const auto& c : settleCases) {
        SCOPED_TRACE(c.name);
        auto steps =
            std::make_shared<FakeSteps>(Check::manifest, Changed::some, Apply::succeeds, c.settle);
        auto recorder = std::make_shared<Recorder>();
        auto flow = std::make_shared<UpdateFlow>(steps, std::weak_ptr<UpdateListener>(recorder));
        testing::internal::CaptureStderr();
        flow->start("a power cut");
        // Read before the main loop has turned once: settling() must already be true when start()
        // returns.
        bool settlingSeen = flow->settling();
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while ((recorder->events.empty() || recorder->events.back() != "ended") &&
               std::chrono::steady_clock::now() < deadline) {
            if (c.skip && steps->reached("verify") && !flow->settling())
                ADD_FAILURE() << "settled before the skip";
            // No flag guards this, so cancel() may be called on several turns until "ended"
            // arrives; the flow has to bear that.
            if (c.skip && steps->reached("verify"))
                flow->cancel();
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        const auto output = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(settlingSeen);
        EXPECT_FALSE(flow->settling());
        EXPECT_EQ(recorder->events, c.events);
        EXPECT_EQ(steps->settles, 1);
        EXPECT_EQ(steps->compares, c.compares);
        EXPECT_EQ(updateLines(output), c.logged) << output;
    }
}

// A skip may let the update go on while the game plays: its files are then fetched ahead, never
// applied, and what the listener hears of it comes as background reports.
TEST(UpdateFlow, ASkipInTheBackgroundFetchesAheadInsteadOfApplying) {
    // Adds to the earlier table what the skip asks for, how the fetch goes and an optional second
    // cancel during it.
    struct BackgroundCase {
        const char* name;
        Check check;
        Apply apply;
        Ahead ahead;
        const char* skipAt;   // as in the table above
        bool background;      // what the skip asks for
        const char* cancelAt; // a point where the player turns background updates off, or none
        std::vector<std::string> events;
        int applies, fetches;
        std::vector<std::string> logged;
    };
    const std::string changed = "[update] http://updates.test -> 2: 3 changed file(s)";
    const std::string fetching =
        "[update] 2: fetching 3 file(s) in the background while the game plays";
    const std::string ready = "[update] 2 downloaded: it installs at the next start";
    // clang-format off
    const BackgroundCase backgroundCases[] = {
        {"during the check", Check::slow, Apply::succeeds, Ahead::succeeds, "check", true, nullptr,
         {"background 2: 3 of 3", "ready 2", "ended"}, 0, 1, {changed, fetching, ready}},
        {"during the downloads", Check::manifest, Apply::untilStopped, Ahead::succeeds, "1 of 3",
         true, nullptr,
         {"started 3", "1 of 3", "background 2: 3 of 3", "ready 2", "ended"}, 1, 1,
         {changed, fetching, ready}},
        {"after the checkpoint", Check::manifest, Apply::pastCheckpoint, Ahead::succeeds,
         "3 of 3", true, nullptr, then(allProgress, {"ended"}), 1, 0,
         {changed, "[update] now on 2"}},
        {"turned off", Check::manifest, Apply::untilStopped, Ahead::succeeds, "1 of 3", false,
         nullptr, {"started 3", "1 of 3", "ended"}, 1, 0,
         {changed, "[update] kept the current version: cancelled"}},
        {"a failed fetch", Check::manifest, Apply::untilStopped, Ahead::fails, "1 of 3", true,
         nullptr, {"started 3", "1 of 3", "background 2: 1 of 3", "ended"}, 1, 1,
         {changed, fetching, "[update] the download in the background stopped, it goes on at "
                             "the next start: http://updates.test/c.png: Connection reset"}},
        {"turned off while fetching", Check::manifest, Apply::untilStopped, Ahead::untilStopped,
         "1 of 3", true, "fetch", {"started 3", "1 of 3", "background 2: 1 of 3", "ended"}, 1, 1,
         {changed, fetching, "[update] the download in the background stopped, it goes on at "
                             "the next start: the request was cancelled"}},
    };
    // clang-format on
    for (const auto& c : backgroundCases) {
        SCOPED_TRACE(c.name);
        auto steps = std::make_shared<FakeSteps>(c.check, Changed::some, c.apply);
        // Must come before start(): the field has no lock and is read by the steps during the
        // flow.
        steps->ahead = c.ahead;
        auto recorder = std::make_shared<Recorder>();
        auto flow = std::make_shared<UpdateFlow>(steps, std::weak_ptr<UpdateListener>(recorder));
        testing::internal::CaptureStderr();
        flow->start();
        bool skipped = false, cancelled = false, wentOn = false;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while ((recorder->events.empty() || recorder->events.back() != "ended") &&
               std::chrono::steady_clock::now() < deadline) {
            const auto& events = recorder->events;
            // Most rows skip at the event "1 of 3" and not at the point "download", so that this
            // count is already in the events when the skip is made.
            if (!skipped && (steps->reached(c.skipAt) ||
                             std::find(events.begin(), events.end(), c.skipAt) != events.end())) {
                // The answer must match what was asked for. It is true even after the checkpoint,
                // where the update then completes by itself and no fetch is made.
                wentOn = flow->skip(c.background);
                skipped = true;
            }
            // The fetch is blocked at its point here, so inBackground() must be true; cancel()
            // then ends it with the cancelled error that the log line quotes.
            if (c.cancelAt && !cancelled && steps->reached(c.cancelAt)) {
                EXPECT_TRUE(flow->inBackground());
                flow->cancel();
                cancelled = true;
            }
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        for (const auto until = std::chrono::steady_clock::now() + 50ms;
             std::chrono::steady_clock::now() < until;)
            g_main_context_iteration(nullptr, FALSE);
        const auto output = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(skipped);
        EXPECT_EQ(wentOn, c.background);
        EXPECT_EQ(recorder->events, c.events);
        EXPECT_EQ(steps->applies, c.applies);
        // Together with applies this tells the two routes apart: a fetch ahead must not lead to
        // another apply(), so a skip during the check gives 0 applies and 1 fetch.
        EXPECT_EQ(steps->fetches, c.fetches);
        EXPECT_EQ(updateLines(output), c.logged) << output;
        EXPECT_FALSE(flow->busy());
        EXPECT_FALSE(flow->inBackground());
    }
}

// The files are already held, so the flow goes straight to apply(): one more log line says so, and
// the listener hears the count without "started".
TEST(UpdateFlow, AReleaseAllInTheStoreInstallsWithOneLineAndNoScreen) {
    auto steps = std::make_shared<FakeSteps>(Check::manifest, Changed::some, Apply::succeeds);
    steps->held = 3;
    auto recorder = std::make_shared<Recorder>();
    auto flow = std::make_shared<UpdateFlow>(steps, std::weak_ptr<UpdateListener>(recorder));
    testing::internal::CaptureStderr();
    flow->start();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((recorder->events.empty() || recorder->events.back() != "ended") &&
           std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    const auto output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(updateLines(output),
              (std::vector<std::string>{"[update] http://updates.test -> 2: 3 changed file(s)",
                                        "[update] 3 of 3 changed file(s) already downloaded",
                                        "[update] now on 2"}))
        << output;
    // Nothing is left to fetch, so no screen is asked for.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"3 of 3", "ended"}));
}

// Sends 100'000 shares faster than the loop can take them, then checks that few arrive, that none
// goes back and that the last is full.
TEST(UpdateFlow, AFloodOfByteReportsReachesTheMainLoopMergedAndInOrder) {
    auto steps = std::make_shared<FakeSteps>(Check::manifest, Changed::some, Apply::floods);
    auto recorder = std::make_shared<Recorder>();
    auto flow = std::make_shared<UpdateFlow>(steps, std::weak_ptr<UpdateListener>(recorder));
    testing::internal::CaptureStderr();
    flow->start();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((recorder->events.empty() || recorder->events.back() != "ended") &&
           std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    // The output is not looked at, but the capture has to be ended before the next test can begin
    // one.
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(recorder->events, (std::vector<std::string>{"started 3", "3 of 3", "ended"}));
    // One hand-off at a time: far fewer reports than were made, each at least as far as the last.
    EXPECT_LT(recorder->reports, floodReports / 10);
    // Equal neighbours are allowed: a share may repeat but not fall.
    EXPECT_TRUE(std::ranges::is_sorted(recorder->shares));
    // Stops the test here if nothing was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(recorder->shares.empty());
    EXPECT_EQ(recorder->shares.back(), 1.0) << "every file in fills the bar";
}

// The weak pointer is empty from the start, so there are no events to wait for; the end is seen
// from the step's counter, busy() and the log.
TEST(UpdateFlow, AListenerThatIsGoneHearsNothingAndTheFlowStillEnds) {
    auto steps = std::make_shared<FakeSteps>(Check::manifest, Changed::some, Apply::succeeds);
    auto flow = std::make_shared<UpdateFlow>(steps, std::weak_ptr<UpdateListener>());
    testing::internal::CaptureStderr();
    flow->start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for both: the counter shows that apply() has been entered, busy() that the flow has
    // finished after it.
    while ((steps->applies == 0 || flow->busy()) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    // A little longer on the loop, so that a hand-off still queued for the missing listener runs
    // within the test.
    for (const auto until = std::chrono::steady_clock::now() + 50ms;
         std::chrono::steady_clock::now() < until;)
        g_main_context_iteration(nullptr, FALSE);
    const auto output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(updateLines(output).back(), "[update] now on 2");
}

} // namespace
} // namespace vantorix::app
