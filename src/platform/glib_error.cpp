/*
 * Copies the path and GLib's message into a new fileSystem error; the GError stays the caller's to
 * free.
 */
#include "platform/glib_error.hpp"

namespace vantorix::platform {

Error glibError(const std::filesystem::path& path, const GError& error) {
    return Error{Error::Kind::fileSystem, path.string() + ": " + error.message};
}

} // namespace vantorix::platform
