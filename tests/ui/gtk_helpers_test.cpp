// The GLib helpers under the launcher's GTK code: who owns a GObject, when a handler goes, and how
// work reaches the main loop.
#include "platform/glib_ptr.hpp"
#include "platform/main_thread.hpp"
#include "platform/signal_connection.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantorix::platform {
namespace {

// The caller owns the single reference; a plain GObject does not start out floating.
GObject* newObject() {
    return G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
}

// Each part watches one object through a weak pointer, which goes empty when the last reference is
// dropped. That shows whether a factory took over a reference, added one or claimed a floating
// one.
TEST(GObjectPtr, FactoriesSayHowTheReferenceArrives) {
    GWeakPtr<GObject> weak;

    GObject* adopted = newObject();
    weak.reset(adopted);
    {
        auto owner = GObjectPtr<GObject>::take(adopted);
        // The move must leave `owner` empty; otherwise both would drop the one reference at the
        // end of the block.
        auto moved = std::move(owner);
        EXPECT_FALSE(owner);
        EXPECT_TRUE(weak.lock());
    }
    EXPECT_FALSE(weak.lock()) << "take() must consume the caller's reference";

    GObject* shared = newObject();
    weak.reset(shared);
    { auto second = GObjectPtr<GObject>::ref(shared); }
    EXPECT_TRUE(weak.lock()) << "ref() must leave the caller's reference alone";
    // Drops the reference newObject() gave, which must be the last one if `second` returned its
    // own.
    g_object_unref(shared);
    EXPECT_FALSE(weak.lock());

    // Types derived from GInitiallyUnowned are born with a floating reference, which the first
    // owner is meant to sink.
    GObject* floating = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    ASSERT_TRUE(g_object_is_floating(floating));
    weak.reset(floating);
    {
        auto owner = GObjectPtr<GObject>::sink(floating);
        EXPECT_FALSE(g_object_is_floating(owner.get()));
    }
    EXPECT_FALSE(weak.lock()) << "sink() must claim the floating reference, not add one";

    GObject* handedOn = newObject();
    weak.reset(handedOn);
    auto owner = GObjectPtr<GObject>::take(handedOn);
    // After release() nobody drops the reference automatically, so the object lives until the
    // unref by hand below.
    GObject* raw = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(weak.lock());
    g_object_unref(raw);
    EXPECT_FALSE(weak.lock());
}

// `calls` is the user data given at connection time, so the int it points to must outlive the
// handler.
void countActivation(GSimpleAction*, GVariant*, gpointer calls) {
    ++*static_cast<int*>(calls);
}

// The count tells whether the handler is attached: 1 after the first activation, 2 after the guard
// has moved, and still 2 once the guard is destroyed or disconnected by hand.
TEST(SignalConnection, DisconnectsWhenDestroyedEvenAfterAMove) {
    auto action = GObjectPtr<GSimpleAction>::take(g_simple_action_new("go", nullptr));
    int calls = 0;
    {
        auto first = connectSignal(action.get(), "activate", G_CALLBACK(countActivation), &calls);
        g_action_activate(G_ACTION(action.get()), nullptr);
        EXPECT_EQ(calls, 1);

        auto kept = std::move(first);
        EXPECT_FALSE(first.connected());
        EXPECT_TRUE(kept.connected());
        g_action_activate(G_ACTION(action.get()), nullptr);
        EXPECT_EQ(calls, 2);
    }
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(calls, 2) << "the handler must be gone with its guard";

    auto early = connectSignal(action.get(), "activate", G_CALLBACK(countActivation), &calls);
    early.disconnect();
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(calls, 2);
}

TEST(SignalConnection, OutlivingItsInstanceIsHarmless) {
    auto action = GObjectPtr<GSimpleAction>::take(g_simple_action_new("go", nullptr));
    GWeakPtr<GSimpleAction> weak(action.get());
    int calls = 0;
    auto guard = connectSignal(action.get(), "activate", G_CALLBACK(countActivation), &calls);
    // Drops the only strong reference, so the action is finalized and its handlers go with it
    // while the guard still exists.
    action.reset();
    EXPECT_FALSE(weak.lock()) << "the guard must not keep its instance alive";
    EXPECT_FALSE(guard.connected());
    guard.disconnect(); // and nothing to disconnect any more
}

struct ContextUnref {
    void operator()(GMainContext* c) const noexcept { g_main_context_unref(c); }
};
using Context = std::unique_ptr<GMainContext, ContextUnref>;

// Runs `context` until `done` holds or the deadline passes.
template <typename F> bool iterateUntil(GMainContext* context, F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // FALSE keeps the call from blocking when nothing is ready, so the deadline is still
        // checked on an idle context.
        g_main_context_iteration(context, FALSE);
        std::this_thread::yield();
    }
    return true;
}

// The test's own thread plays the loop: tasks run only while it iterates the context. Four threads
// post 500 tasks each, and each poster's numbers must arrive as 0 to 499; the order between
// posters is left open.
TEST(PostTo, RunsEachTaskOnceInOrderOnTheLoopsThread) {
    Context context(g_main_context_new());
    const auto loopThread = std::this_thread::get_id();
    std::map<int, std::vector<int>> seen; // touched only on the loop's thread
    std::atomic<bool> wrongThread = false;
    int ran = 0;

    // Stays true until the context is first iterated, so the check right after the post catches a
    // task that was run on the spot.
    bool inline_ = true;
    postTo(context.get(), [&] { inline_ = false; });
    EXPECT_TRUE(inline_) << "posting from the loop's own thread must not run the task at once";

    constexpr int posters = 4, perPoster = 500;
    std::vector<std::jthread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perPoster; ++i)
                postTo(context.get(), [&, p, i] {
                    wrongThread = wrongThread || std::this_thread::get_id() != loopThread;
                    seen[p].push_back(i);
                    ++ran;
                });
        });
    // Destroying a jthread joins it, so all 2000 tasks are posted before the loop runs, and none
    // of the posters still uses the captured locals.
    threads.clear();

    // `ran` can be a plain int because both the tasks and this check belong on the loop's thread.
    ASSERT_TRUE(iterateUntil(context.get(), [&] { return ran == posters * perPoster; }));
    EXPECT_FALSE(inline_);
    EXPECT_FALSE(wrongThread);
    for (const auto& [poster, order] : seen) {
        ASSERT_EQ(order.size(), std::size_t{perPoster}) << "poster " << poster;
        for (int i = 0; i < perPoster; ++i)
            ASSERT_EQ(order[i], i) << "poster " << poster;
    }
}

// A shared token moved into the task is kept alive by the task alone, so the weak pointer expires
// exactly when the task is destroyed.
TEST(PostTo, FreesTheTaskWhetherOrNotItRuns) {
    auto ranToken = std::make_shared<int>();
    std::weak_ptr<int> ranWatch = ranToken;
    auto droppedToken = std::make_shared<int>();
    std::weak_ptr<int> droppedWatch = droppedToken;

    Context context(g_main_context_new());
    bool ran = false;
    postTo(context.get(), [token = std::move(ranToken), &ran] { ran = true; });
    ASSERT_TRUE(iterateUntil(context.get(), [&] { return ran; }));
    EXPECT_TRUE(ranWatch.expired()) << "a task that ran must be freed";

    postTo(context.get(), [token = std::move(droppedToken)] {});
    // Shows that the queued task really holds the token; without this, the check after the reset
    // would prove little.
    EXPECT_FALSE(droppedWatch.expired());
    // Drops the context's last reference, which destroys the sources still attached to it.
    context.reset(); // the loop ends with the task never run
    EXPECT_TRUE(droppedWatch.expired()) << "a task that never ran must be freed with its source";
}

// GLib's loop is C code that an exception must not pass through, so the throw has to be stopped
// before it gets there. The second task shows that the loop carries on.
TEST(PostTo, ATaskThatThrowsStopsNeitherTheLoopNorLaterTasks) {
    Context context(g_main_context_new());
    bool later = false;
    postTo(context.get(), [] { throw std::runtime_error("task failed"); });
    postTo(context.get(), [&] { later = true; });
    EXPECT_TRUE(iterateUntil(context.get(), [&] { return later; }));
}

TEST(PostToMain, ReachesTheDefaultContextFromAWorker) {
    std::atomic<bool> ranOnMain = false;
    const auto mainThread = std::this_thread::get_id();
    std::jthread worker(
        [&] { postToMain([&] { ranOnMain = std::this_thread::get_id() == mainThread; }); });
    // Once the worker has ended, the task can only be waiting in the default context, and
    // iterating that from this thread makes it the main thread for the test.
    worker.join();
    EXPECT_TRUE(iterateUntil(g_main_context_default(), [&] { return ranOnMain.load(); }));
}

} // namespace
} // namespace vantorix::platform
