// The command line of vantorix-publish, read without touching anything.
#pragma once

#include "publish/error.hpp"
#include "publish/objects.hpp"
#include "publish/s3/s3_location.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorix::publish {

struct SigningOptions {
    std::filesystem::path key;             // the private key's PEM file
    std::optional<std::uint64_t> sequence; // nothing: one more than the last in OUT_DIR
    std::optional<std::int64_t> lifetime;  // seconds until the signature expires; nothing: never
};

// How to reach an S3-compatible store: empty and false unless given on the command line.
struct StoreOptions {
    std::string endpoint; // checked with parseEndpoint
    std::string region;
    // --insecure-endpoint: a plain http:// endpoint beyond this machine is taken.
    bool insecureEndpoint = false;
};

struct PublishOptions {
    std::filesystem::path gameDir;
    std::filesystem::path outDir;     // a local destination; empty when `bucket` is set
    std::optional<S3Location> bucket; // an s3:// destination
    std::string version;
    std::vector<std::string> excludes;
    std::optional<SigningOptions> signing;
    StoreOptions store;
    std::size_t jobs = 8;         // uploads at once
    std::size_t patchHistory = 1; // versions to make patches from; 0: none (--no-patches)
    Layout layout = Layout::paths;
};

// --prune: removes the objects that none of the last `keep` releases references.
struct PruneOptions {
    std::filesystem::path outDir;     // a local destination; empty when `bucket` is set
    std::optional<S3Location> bucket; // an s3:// destination
    StoreOptions store;
    std::size_t keep = 2;
};

struct NewKeyOptions {
    std::filesystem::path dir; // where the pair goes
};

struct CheckOptions {
    std::string url;                  // the base URL, as a launcher would be given it
    std::optional<S3Location> bucket; // or the bucket and prefix it is served from
    StoreOptions store;
};

struct HelpRequest {};

using Command =
    std::variant<HelpRequest, PublishOptions, CheckOptions, NewKeyOptions, PruneOptions>;

// The arguments after the program name. An error is a refusal, one line saying what is wrong.
Result<Command> parseArguments(std::span<const std::string_view> arguments);

// "30d" or "12h": a whole number of days or hours, at least 1, as seconds. Nothing otherwise.
std::optional<std::int64_t> parseLifetime(std::string_view text);

// The synopsis, one line.
extern const std::string_view usageLine;
// The whole --help text.
extern const std::string_view helpText;

} // namespace vantorix::publish
