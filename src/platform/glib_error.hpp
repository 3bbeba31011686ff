// GLib reports failures as GError; the rest of the launcher speaks Error. This is the one place
// where the first becomes the second.
#pragma once

#include "platform/error.hpp"

#include <glib.h>

#include <filesystem>

namespace vantorix::platform {

// A failure of a GLib call on `path` (reading or writing a file), described as
// "<path>: <GLib's message>".
Error glibError(const std::filesystem::path& path, const GError& error);

} // namespace vantorix::platform
