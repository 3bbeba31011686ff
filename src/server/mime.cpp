#include "server/mime.hpp"

#include "platform/glib_ptr.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace vantorix::server {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"wasm", "application/wasm"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"wav", "audio/wav"},
    {"png", "image/png"},
    {"woff2", "font/woff2"},
    {"pck", "application/octet-stream"},
}};

constexpr std::string_view kGeneric = "application/octet-stream";

// The shared MIME database's type for a file name with this extension, if it knows one.
std::optional<std::string> systemType(std::string_view ext) {
    if (ext.empty() || ext.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string name = "file." + std::string(ext);
    // From a name alone the guess is "uncertain" whenever several types claim the extension
    // (.ogg: audio and video) or the type could also be told from content (.htm). The
    // database's first choice is still the right one for a file served by its name, so the
    // flag is not asked for; only the generic answer means the extension is unknown.
    platform::GCharPtr type{g_content_type_guess(name.c_str(), nullptr, 0, nullptr)};
    if (!type || g_content_type_is_unknown(type.get()))
        return std::nullopt;
    platform::GCharPtr mime{g_content_type_get_mime_type(type.get())};
    if (!mime || mime.get() == kGeneric)
        return std::nullopt;
    return std::string(mime.get());
}

} // namespace

std::string mime(std::string_view ext) {
    std::string lower(ext);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    for (const auto& [key, type] : kTypes)
        if (key == lower)
            return std::string(type);
    return systemType(ext).value_or(std::string(kGeneric));
}

} // namespace vantorix::server
