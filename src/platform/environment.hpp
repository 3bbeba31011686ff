// Read access to environment variables, passed as a value so that a test can hand in its own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vantorix::platform {

// The value of one variable: nothing when it is unset, an empty text when it is set but empty.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// This process's own environment.
Environment processEnvironment();

} // namespace vantorix::platform
