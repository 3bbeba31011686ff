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

// The shared MIME database's type for a file name with this extension, if it knows one.
std::optional<std::string> systemType(std::string_view ext) {
    if (ext.empty() || ext.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string name = "file." + std::string(ext);
    gboolean uncertain = FALSE;
    platform::GCharPtr type{g_content_type_guess(name.c_str(), nullptr, 0, &uncertain)};
    if (!type || uncertain)
        return std::nullopt;
    platform::GCharPtr mime{g_content_type_get_mime_type(type.get())};
    if (!mime)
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
    return systemType(ext).value_or("application/octet-stream");
}

} // namespace vantorix::server
