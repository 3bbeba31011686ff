#include "platform/main_thread.hpp"

#include "platform/callback_guard.hpp"
#include "platform/glib_ptr.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace vantorix::platform {
namespace {

using Task = std::function<void()>;

gboolean runTask(gpointer data) {
    callGuarded("posted task", [data] { (*static_cast<Task*>(data))(); });
    return G_SOURCE_REMOVE;
}

// The destroy-notify: GLib calls it once the source is done with, whether or not it ran.
void deleteTask(gpointer data) {
    delete static_cast<Task*>(data);
}

void attach(GMainContext* context, GSource* created, Task task) {
    const GHandle<GSource, g_source_unref> source(created);
    if (!task)
        return;
    auto owned = std::make_unique<Task>(std::move(task));
    // Default priority, ahead of redraws, like other events; same-priority sources dispatch in
    // the order they were attached, which keeps posted tasks in order.
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_static_name(source.get(), "vantorix posted task");
    g_source_set_callback(source.get(), runTask, owned.release(), deleteTask);
    g_source_attach(source.get(), context);
}

} // namespace

void postTo(GMainContext* context, Task task) {
    // An idle source rather than g_main_context_invoke(), which would run the task at once, on
    // the calling thread, whenever that thread can acquire the context.
    attach(context, g_idle_source_new(), std::move(task));
}

void postToMainAfter(std::chrono::milliseconds delay, Task task) {
    attach(g_main_context_default(),
           g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(delay.count(), 0))),
           std::move(task));
}

void postToMain(Task task) {
    postTo(g_main_context_default(), std::move(task));
}

} // namespace vantorix::platform
