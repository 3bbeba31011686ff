// The error of a transfer: what kind of failure, and a description fit for a log line. A
// CURLcode is mapped into it once, where it arises (http.hpp's describe).
#pragma once

#include <string>

namespace vantorix::net {

struct Error {
    enum class Kind {
        transport, // the transfer failed or could not start: connection, name lookup, TLS, a
                   // time limit, a body over its limit, a URL that does not parse, no memory
        cancelled, // its caller stopped it
    };

    Kind kind;
    std::string description;
};

// An operation that its caller stopped.
Error cancelled(std::string description = "cancelled");

// A transfer that failed or could not start.
Error networkError(std::string description);

} // namespace vantorix::net
