// The one way to reach the GTK thread from anywhere: queue a callable on the default GLib main
// context, which the GTK main loop runs.
#pragma once

#include <chrono>
#include <functional>
#include <glib.h>

namespace vantorix::platform {

// Queues `task` to run once on the default main context, after the work already queued there
// (tasks run in the order posted). Safe from any thread; never runs `task` inline, even on the
// main thread. `task` is destroyed after it has run, or when its source is dropped unrun.
// Anything `task` throws is logged and swallowed.
void postToMain(std::function<void()> task);

// The same on a given context, which its own loop must run.
void postTo(GMainContext* context, std::function<void()> task);

// Queues `task` on the default main context to run once `delay` has passed. The task cannot be
// withdrawn: one that may outlive what it points at holds it weakly.
void postToMainAfter(std::chrono::milliseconds delay, std::function<void()> task);

} // namespace vantorix::platform
