// The boundary between GLib's C callbacks and our C++: an exception must never unwind through
// C frames, so every trampoline runs its body through callGuarded().
#pragma once

#include <exception>
#include <glib.h>
#include <utility>

namespace vantorix::platform {

// Runs `body`; anything it throws is logged as a warning naming `where`, and swallowed.
template <typename F> void callGuarded(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        g_warning("%s: %s", where, e.what());
    } catch (...) {
        g_warning("%s: unknown exception", where);
    }
}

} // namespace vantorix::platform
