/*
 * Builds each Error by pairing a fixed kind with the description it takes over by move.
 */
#include "net/errors.hpp"

#include <utility>

namespace vantorix::net {

Error cancelled(std::string description) {
    return Error{Error::Kind::cancelled, std::move(description)};
}

Error networkError(std::string description) {
    return Error{Error::Kind::transport, std::move(description)};
}

} // namespace vantorix::net
