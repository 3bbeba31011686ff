// The publisher's one error value: what went wrong in the publisher's own terms, which decide
// the exit status and whether a request is worth sending again, and a description for the line
// that reports it. Errors of the platform and network libraries are mapped into it where they
// arise, once.
#pragma once

#include "net/errors.hpp"
#include "platform/error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vantorix::publish {

struct Error {
    enum class Kind {
        refused,     // an argument, a key or a game file the publisher will not take
        file,        // a file or folder on this machine could not be read or written
        connection,  // the store could not be reached, or the exchange broke off: worth again
        store,       // the store answered, but not with what was asked for
        interrupted, // a signal ended the run
    };

    Kind kind;
    std::string description;
};

template <typename T> using Result = std::expected<T, Error>;

// The one error of a run that a signal stopped.
Error interruptedError();

// A transfer that failed on the way: worth sending again.
Error connectionError(std::string description);

// An error of the platform or network libraries, in the publisher's terms.
Error fromPlatform(platform::Error error);
Error fromNet(net::Error error);

// A failure on a file or folder `path`, described as "<path>: <reason>".
Error fileError(const std::filesystem::path& path, std::error_code code);
Error fileError(const std::filesystem::path& path, int errnoValue);

// The process's exit status for a run that ended with `error`: 2 refused, 130 interrupted,
// else 1.
int exitStatus(const Error& error);

} // namespace vantorix::publish
