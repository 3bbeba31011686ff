/*
 * Builds the publisher's errors and gives each kind its exit status. Both fileError overloads let
 * the platform library word the failure and then go through fromPlatform, so a stop is told apart
 * from a real failure in one place.
 */
#include "publish/error.hpp"

namespace vantorix::publish {

Error interruptedError() {
    return Error{Error::Kind::interrupted, "the publish was interrupted"};
}

Error connectionError(std::string description) {
    return Error{Error::Kind::connection, std::move(description)};
}

Error fromPlatform(platform::Error error) {
    // A read stopped on the way is never the publisher's own doing but a signal's.
    if (error.kind == platform::Error::Kind::stopped)
        return interruptedError();
    return Error{Error::Kind::file, std::move(error.description)};
}

Error fromNet(net::Error error) {
    if (error.kind == net::Error::Kind::cancelled)
        return interruptedError();
    return Error{Error::Kind::connection, std::move(error.description)};
}

Error fileError(const std::filesystem::path& path, std::error_code code) {
    return fromPlatform(platform::fileError(path, code));
}

Error fileError(const std::filesystem::path& path, int errnoValue) {
    return fromPlatform(platform::fileError(path, errnoValue));
}

int exitStatus(const Error& error) {
    // The default covers file, connection and store errors.
    switch (error.kind) {
    case Error::Kind::refused:
        return 2;
    // 130 is 128 plus 2, the number of SIGINT, as shells report a run ended by that signal.
    case Error::Kind::interrupted:
        return 130;
    default:
        return 1;
    }
}

} // namespace vantorix::publish
