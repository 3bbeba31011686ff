// The errors of an update that only the updater raises.
#pragma once

#include "net/errors.hpp"
#include "platform/error.hpp"

#include <string_view>

namespace vantorix::updater {

using net::cancelled;
using net::networkError;

// A download that the server answered with something other than the file: not HTTP, a
// status other than 200, or a body whose digest is not the manifest's.
platform::Error badServerResponse(std::string_view manifestPath);

} // namespace vantorix::updater
