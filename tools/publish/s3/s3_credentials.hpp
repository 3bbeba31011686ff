// The keys that sign requests to the store, from the environment variables every S3 tool
// reads. The secret key is kept in a type that cannot be printed by accident.
#pragma once

#include "platform/environment.hpp"
#include "publish/error.hpp"

#include <string>
#include <string_view>

namespace vantorix::publish {

// Text that must never reach a message or a log. It has no stream operator and no
// conversion; the one place that needs the value asks for it by name.
class Secret {
  public:
    explicit Secret(std::string value) : value_(std::move(value)) {}
    const std::string& reveal() const { return value_; }

  private:
    std::string value_;
};

struct S3Credentials {
    std::string accessKeyId;
    Secret secretAccessKey{{}};
    std::string sessionToken; // empty for long-term keys
    std::string region;
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and, when set, AWS_SESSION_TOKEN; the region from
// `region` (--region) when it is not empty, else AWS_REGION. A variable set to the empty text
// counts as missing. The error is a refusal that names every missing variable, and never
// holds a value.
Result<S3Credentials> credentialsFrom(const platform::Environment& env, std::string_view region);

} // namespace vantorix::publish
