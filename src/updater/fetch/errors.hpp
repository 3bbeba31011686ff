// The updater's one error value: what kind of failure, and a description fit for a log line.
// The errors of the layers below (a file operation's, a transfer's) become one where they enter
// the updater, by the converting constructors here; the kinds are what the update flow tells
// apart.
#pragma once

#include "net/errors.hpp"
#include "platform/error.hpp"

#include <string>
#include <string_view>

namespace vantorix::updater {

struct Error {
    enum class Kind {
        fileSystem,        // a file or folder operation failed
        network,           // the transfer failed: connection, name lookup, TLS, time limit
        badServerResponse, // the server answered, but not with what was asked for
        cancelled,         // the operation was cancelled by its caller
        refused,           // a manifest that came, or a kept one, that is not believed
    };

    Error(Kind kind, std::string description) : kind(kind), description(std::move(description)) {}
    // A file operation's failure; a read that its caller stopped counts as cancelled.
    Error(platform::Error error);
    // A transfer's failure.
    Error(net::Error error);

    Kind kind;
    std::string description;
};

// An operation that its caller stopped: an update, or a request.
Error cancelled(std::string description = "cancelled");

// A transfer that failed or could not start: connection, name lookup, TLS, a time limit, a
// URL that does not parse, no memory for its handles.
Error networkError(std::string description);

// A download that the server answered with something other than the file: not HTTP, a
// status other than 200, or a body whose digest is not the manifest's.
Error badServerResponse(std::string_view manifestPath);

} // namespace vantorix::updater
