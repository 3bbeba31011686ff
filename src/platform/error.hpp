// The error of a system adapter: a file operation that failed, with a description fit for a log
// line. errno, std::error_code and GError are mapped into it once, where they arise.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace vantorix::platform {

struct Error {
    enum class Kind {
        fileSystem, // a file or folder operation failed
        stopped,    // a read that its caller's sink ended before the end of the file
    };

    Kind kind;
    std::string description;
};

// A file-system failure on `path`, described as "<path>: <reason>".
Error fileError(const std::filesystem::path& path, std::error_code code);
Error fileError(const std::filesystem::path& path, int errnoValue);

} // namespace vantorix::platform
