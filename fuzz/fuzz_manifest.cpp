// Feeds raw bytes to the manifest reader. What it accepts must hold only safe entries, checked
// here independently of the reader's own rules, and must read back the same after being
// written out again; what it refuses must come with a reason of the kind it says.
#include "release/manifest.hpp"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using vantorix::release::Manifest;
using vantorix::release::parseManifest;
using Kind = vantorix::release::Error::Kind;

namespace {

bool safePath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path[1] == '/' || path[1] == '.')
        return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/';
        if (!allowed)
            return false;
        if (c == '.' && (path[i - 1] == '/' || path[i - 1] == '.'))
            return false;
    }
    return true;
}

bool safeDigest(const std::string& digest) {
    if (digest.size() != 64)
        return false;
    for (const char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto manifest = parseManifest(bytes);
    // A refusal always says why, and its kind matches its words.
    if (!manifest) {
        const std::string& reason = manifest.error().description;
        const Kind kind = manifest.error().kind;
        if (reason.empty())
            std::abort();
        if ((kind == Kind::refusedEntries) != reason.starts_with("refused entry ") ||
            (kind == Kind::notJson) !=
                reason.starts_with("version.json is not valid JSON at byte offset ") ||
            (kind != Kind::refusedEntries && kind != Kind::notJson && kind != Kind::malformed))
            std::abort();
        return 0;
    }
    for (const auto& [path, digest] : manifest->files)
        if (!safePath(path) || !safeDigest(digest))
            std::abort();

    const std::string again =
        nlohmann::json{{"version", manifest->version}, {"files", manifest->files}}.dump();
    if (parseManifest(again) != manifest)
        std::abort();
    return 0;
}
