/*
 * Takes the signing keys and the region from the environment and turns the gaps into a single
 * refusal. credentialsFrom asks for its variables through one lambda that notes the missing names,
 * so a user learns of them all in one run.
 */
#include "publish/s3/s3_credentials.hpp"

#include <optional>
#include <vector>

namespace vantorix::publish {

Result<S3Credentials> credentialsFrom(const platform::Environment& env, std::string_view region) {
    std::vector<std::string> missing;
    const auto value = [&](const std::string& name, bool needed) {
        std::optional<std::string> text = env(name);
        if (!text || text->empty()) {
            if (needed)
                missing.push_back(name);
            return std::string();
        }
        return std::move(*text);
    };
    S3Credentials credentials;
    credentials.accessKeyId = value("AWS_ACCESS_KEY_ID", true);
    credentials.secretAccessKey = Secret(value("AWS_SECRET_ACCESS_KEY", true));
    credentials.sessionToken = value("AWS_SESSION_TOKEN", false);
    // AWS_REGION is looked up only when no region was passed, so it is not called missing beside a
    // given --region.
    credentials.region = region.empty() ? value("AWS_REGION", true) : std::string(region);

    if (missing.empty())
        return credentials;
    std::string message;
    // Two names read "A and B", three "A, B and C".
    for (std::size_t i = 0; i < missing.size(); ++i)
        message += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    message += missing.size() == 1 ? " is not set" : " are not set";
    return std::unexpected(
        Error{Error::Kind::refused, message + "; a bucket needs AWS_ACCESS_KEY_ID, "
                                              "AWS_SECRET_ACCESS_KEY and a region (AWS_REGION or "
                                              "--region R)"});
}

} // namespace vantorix::publish
