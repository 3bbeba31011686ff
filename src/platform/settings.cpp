#include "platform/settings.hpp"

#include <glib.h>
#include <memory>

namespace vantorix::platform {
namespace {

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

} // namespace

std::optional<std::string> readSetting(const std::filesystem::path& file, const std::string& group,
                                       const std::string& key) {
    std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
    GError* raw = nullptr;
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, &raw)) {
        std::unique_ptr<GError, ErrorFree> error(raw);
        return std::nullopt;
    }
    std::unique_ptr<gchar, GFree> value(
        g_key_file_get_string(keys.get(), group.c_str(), key.c_str(), &raw));
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!value)
        return std::nullopt;
    return std::string(value.get());
}

} // namespace vantorix::platform
