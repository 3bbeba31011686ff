// The errors of an update, each built in one place so that a kind reads the same wherever it
// arises.
#pragma once

#include "platform/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorix::updater {

// An operation that its caller stopped: an update, or a request.
platform::Error cancelled(std::string description = "cancelled");

// A download that the server answered with something other than the file: not HTTP, a
// status other than 200, or a body whose digest is not the manifest's.
platform::Error badServerResponse(std::string_view manifestPath);

// A transfer that failed or could not start: connection, name lookup, TLS, a time limit, a
// URL that does not parse, no memory for its handles.
platform::Error networkError(std::string description);

// "512 bytes", "1.5 KiB", "16.02 MiB", "64 MiB", "1 GiB": an amount of bytes for a message,
// to two decimals.
std::string amountText(std::uint64_t bytes);

} // namespace vantorix::updater
