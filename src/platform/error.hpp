// The one error value that the updater passes to its caller: what kind of failure, and a
// description fit for a log line. Each C library's code is mapped into it once, where it arises.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace vantorix::platform {

struct Error {
    enum class Kind {
        fileSystem,        // a file or folder operation failed
        network,           // the transfer failed: connection, name lookup, TLS, time limit
        badServerResponse, // the server answered, but not with what was asked for
        cancelled,         // the operation was cancelled by its caller
    };

    Kind kind;
    std::string description;
};

// A file-system failure on `path`, described as "<path>: <reason>".
Error fileError(const std::filesystem::path& path, std::error_code code);
Error fileError(const std::filesystem::path& path, int errnoValue);

} // namespace vantorix::platform
