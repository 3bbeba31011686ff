#include "net/errors.hpp"

#include <utility>

namespace vantorix::net {

using Kind = platform::Error::Kind;

platform::Error cancelled(std::string description) {
    return platform::Error{Kind::cancelled, std::move(description)};
}

platform::Error networkError(std::string description) {
    return platform::Error{Kind::network, std::move(description)};
}

} // namespace vantorix::net
