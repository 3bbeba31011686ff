#include "updater/errors.hpp"

#include <utility>

namespace vantorix::updater {

using Kind = platform::Error::Kind;

platform::Error cancelled(std::string description) {
    return platform::Error{Kind::cancelled, std::move(description)};
}

platform::Error badServerResponse(std::string_view manifestPath) {
    return platform::Error{Kind::badServerResponse,
                           "bad server response: " + std::string(manifestPath)};
}

platform::Error networkError(std::string description) {
    return platform::Error{Kind::network, std::move(description)};
}

} // namespace vantorix::updater
