// The errors of a transfer, each built in one place so that a kind reads the same wherever it
// arises.
#pragma once

#include "platform/error.hpp"

#include <string>

namespace vantorix::net {

// An operation that its caller stopped: an update, or a request.
platform::Error cancelled(std::string description = "cancelled");

// A transfer that failed or could not start: connection, name lookup, TLS, a time limit, a
// URL that does not parse, no memory for its handles.
platform::Error networkError(std::string description);

} // namespace vantorix::net
