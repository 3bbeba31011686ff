#include "publish/options.hpp"

#include "text/utf8.hpp"

#include <optional>

namespace vantorix::publish {

const std::string_view usageLine =
    "vantorix-publish GAME_DIR OUT_DIR --version V [--exclude GLOB]... | --check URL";

const std::string_view helpText =
    R"(usage: vantorix-publish GAME_DIR OUT_DIR --version V [--exclude GLOB]...
       vantorix-publish --check URL

Writes what an update server serves: every file of GAME_DIR at its path under
OUT_DIR, then OUT_DIR/version.json with version V and the SHA-256 of every file.
When uploading OUT_DIR, upload the files first and version.json last.

  --version V      the version name that players' launchers compare (any text)
  --exclude GLOB   leave matching files out; may be given many times.
                   A GLOB without "/" matches any one name along a file's path:
                   "*.psd", ".*", "Thumbs.db", "src" (a folder and all in it).
                   A GLOB with "/" matches the path from GAME_DIR of the file or
                   of a folder above it: "docs/*.md", "raw/drafts".
                   "*" and "?" never match "/"; "*" matches a leading ".".
  --check URL      fetch URL/version.json and every file it lists, as the
                   launcher does, and list each file that is missing or differs
  -h, --help       show this help

Skipped, with a line each: a file or folder whose name begins with "."
(.DS_Store, .git), which the launcher would refuse and no game needs.
Refused, so that nothing is written and the exit status is 2, unless an
--exclude leaves them out:
  a file whose name the launcher refuses: names may hold only A-Z a-z 0-9 _ - .
  and no path may hold "..";
  a symbolic link that leads out of GAME_DIR, to a folder, or to nothing;
  anything that is not a file (pipes, sockets, devices);
  a file GAME_DIR/version.json, which the manifest would overwrite.
A symbolic link to a file inside GAME_DIR is published as a copy of that file.
Empty folders are not published. Files already in OUT_DIR that this version
does not list are left there: the launcher fetches only the files listed.

A run that fails or is interrupted leaves OUT_DIR/version.json as it was.

Exit status: 0 done; 1 a file could not be read or written, or --check found
a problem; 2 bad arguments or a refused file; 130 interrupted.
)";

namespace {

// "--name VALUE" or "--name=VALUE": the value, taking the next argument when needed.
std::optional<std::string_view> optionValue(std::string_view name,
                                            std::span<const std::string_view> arguments,
                                            std::size_t& i, std::string& error) {
    const std::string_view argument = arguments[i];
    if (argument == name) {
        if (i + 1 == arguments.size()) {
            error = std::string(name) + " needs a value";
            return std::nullopt;
        }
        return arguments[++i];
    }
    if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=')
        return argument.substr(name.size() + 1);
    return std::nullopt;
}

} // namespace

std::expected<Command, std::string> parseArguments(std::span<const std::string_view> arguments) {
    const auto failure = [](std::string message) { return std::unexpected(std::move(message)); };
    std::vector<std::string_view> positional;
    std::optional<std::string_view> version;
    std::optional<std::string_view> url;
    std::vector<std::string> excludes;
    bool optionsEnded = false;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (optionsEnded || argument == "-" || !argument.starts_with('-')) {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "--help" || argument == "-h")
            return HelpRequest{};

        std::string error;
        if (const auto value = optionValue("--version", arguments, i, error)) {
            if (version)
                return failure("--version given twice");
            if (value->empty())
                return failure("--version needs a non-empty value");
            if (!text::isValidUtf8(*value))
                return failure("--version must be UTF-8 text");
            version = value;
        } else if (const auto value = optionValue("--exclude", arguments, i, error)) {
            if (value->empty() || *value == "/")
                return failure("--exclude needs a non-empty GLOB");
            excludes.emplace_back(*value);
        } else if (const auto value = optionValue("--check", arguments, i, error)) {
            if (url)
                return failure("--check given twice");
            if (value->empty())
                return failure("--check needs a URL");
            url = value;
        } else if (!error.empty()) {
            return failure(error);
        } else {
            return failure("unknown option " + std::string(argument));
        }
    }

    if (url) {
        if (!positional.empty() || version || !excludes.empty())
            return failure("--check takes a URL and nothing else");
        return CheckOptions{std::string(*url)};
    }
    if (positional.size() != 2)
        return failure(positional.size() < 2 ? "GAME_DIR and OUT_DIR are both needed"
                                             : "too many folders given");
    if (!version)
        return failure("--version V is needed");
    return PublishOptions{std::filesystem::path(positional[0]),
                          std::filesystem::path(positional[1]), std::string(*version),
                          std::move(excludes)};
}

} // namespace vantorix::publish
