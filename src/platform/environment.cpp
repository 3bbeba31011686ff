/*
 * Wraps getenv in a stateless callable: each call looks the variable up afresh and returns its own
 * copy.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace vantorix::platform {

Environment processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name.c_str()))
            return std::string(value);
        return std::nullopt;
    };
}

} // namespace vantorix::platform
