#include "updater/fetch/errors.hpp"

#include <string>

namespace vantorix::updater {

using Kind = platform::Error::Kind;

platform::Error badServerResponse(std::string_view manifestPath) {
    return platform::Error{Kind::badServerResponse,
                           "bad server response: " + std::string(manifestPath)};
}

} // namespace vantorix::updater
