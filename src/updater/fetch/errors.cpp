/*
 * Builds the updater's errors and converts those of the platform and net layers, so that callers
 * handle one type. A stop in either layer becomes cancelled; every other kind collapses into
 * fileSystem or network, and the description is carried over.
 */
#include "updater/fetch/errors.hpp"

#include <string>
#include <utility>

namespace vantorix::updater {

Error::Error(platform::Error error)
    : kind(error.kind == platform::Error::Kind::stopped ? Kind::cancelled : Kind::fileSystem),
      description(std::move(error.description)) {}

Error::Error(net::Error error)
    : kind(error.kind == net::Error::Kind::cancelled ? Kind::cancelled : Kind::network),
      description(std::move(error.description)) {}

Error cancelled(std::string description) {
    return Error(Error::Kind::cancelled, std::move(description));
}

Error networkError(std::string description) {
    return Error(Error::Kind::network, std::move(description));
}

Error badServerResponse(std::string_view manifestPath) {
    // The path goes into the description, the only place that tells which file failed.
    return Error(Error::Kind::badServerResponse,
                 "bad server response: " + std::string(manifestPath));
}

} // namespace vantorix::updater
