#include "app/window_frame.hpp"

#include <glib.h>

#include <memory>

namespace vantorix::app {

namespace {

constexpr const char* kGroup = "TavrinelWindow";

struct KeyFileUnref {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

KeyFile open(const std::filesystem::path& settings) {
    KeyFile file(g_key_file_new());
    g_key_file_load_from_file(file.get(), settings.c_str(),
                              static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS |
                                                         G_KEY_FILE_KEEP_TRANSLATIONS),
                              nullptr);
    return file;
}

} // namespace

std::optional<WindowFrame> loadFrame(const std::filesystem::path& settings) {
    const auto file = open(settings);
    if (!g_key_file_has_group(file.get(), kGroup))
        return std::nullopt;
    GError* raw = nullptr;
    WindowFrame frame;
    frame.width = g_key_file_get_integer(file.get(), kGroup, "width", &raw);
    std::unique_ptr<GError, ErrorFree> widthError(raw);
    raw = nullptr;
    frame.height = g_key_file_get_integer(file.get(), kGroup, "height", &raw);
    std::unique_ptr<GError, ErrorFree> heightError(raw);
    if (widthError || heightError || frame.width <= 0 || frame.height <= 0)
        return std::nullopt;
    frame.maximized = g_key_file_get_boolean(file.get(), kGroup, "maximized", nullptr);
    frame.fullscreen = g_key_file_get_boolean(file.get(), kGroup, "fullscreen", nullptr);
    return frame;
}

void saveFrame(const std::filesystem::path& settings, const WindowFrame& frame) {
    const auto file = open(settings);
    g_key_file_set_integer(file.get(), kGroup, "width", frame.width);
    g_key_file_set_integer(file.get(), kGroup, "height", frame.height);
    g_key_file_set_boolean(file.get(), kGroup, "maximized", frame.maximized);
    g_key_file_set_boolean(file.get(), kGroup, "fullscreen", frame.fullscreen);
    std::error_code ec;
    std::filesystem::create_directories(settings.parent_path(), ec);
    g_key_file_save_to_file(file.get(), settings.c_str(), nullptr);
}

} // namespace vantorix::app
