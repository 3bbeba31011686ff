// The command line of vantorix-publish, read without touching anything.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorix::publish {

struct PublishOptions {
    std::filesystem::path gameDir;
    std::filesystem::path outDir;
    std::string version;
    std::vector<std::string> excludes;
};

struct CheckOptions {
    std::string url; // the base URL, as a launcher would be given it
};

struct HelpRequest {};

using Command = std::variant<HelpRequest, PublishOptions, CheckOptions>;

// The arguments after the program name. An error is one line saying what is wrong.
std::expected<Command, std::string> parseArguments(std::span<const std::string_view> arguments);

// The synopsis, one line.
extern const std::string_view usageLine;
// The whole --help text.
extern const std::string_view helpText;

} // namespace vantorix::publish
