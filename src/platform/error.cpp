/*
 * Builds file-system errors; the errno overload wraps its number in the generic category, which
 * reads it as a POSIX code, and delegates.
 */
#include "platform/error.hpp"

namespace vantorix::platform {

Error fileError(const std::filesystem::path& path, std::error_code code) {
    return Error{Error::Kind::fileSystem, path.string() + ": " + code.message()};
}

Error fileError(const std::filesystem::path& path, int errnoValue) {
    return fileError(path, std::error_code(errnoValue, std::generic_category()));
}

} // namespace vantorix::platform
