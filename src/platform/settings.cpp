/*
 * Keeps a GLib key file in memory between load() and save(). The getters and setters work on that
 * copy, so a change reaches the disk only through save(). Where a GLib call reports through a
 * GError, the raw pointer starts out null, as GLib requires, and then goes to a GErrorPtr that
 * frees it.
 */
#include "platform/settings.hpp"

#include "platform/glib_error.hpp"

namespace vantorix::platform {

Settings::Settings(std::filesystem::path file) : file_(std::move(file)), keys_(g_key_file_new()) {}

std::expected<Settings, Error> Settings::load(const std::filesystem::path& file) {
    Settings settings(file);
    GError* raw = nullptr;
    // Comments and translations are kept, so that a save changes only what was set.
    const auto flags =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!g_key_file_load_from_file(settings.keys_.get(), file.c_str(), flags, &raw)) {
        const GErrorPtr error(raw);
        // A missing file is not a failure: the caller gets an empty object that still knows its
        // path, so save() can create the file. Other errors are passed on, because treating an
        // unparsable file as empty would let a later save() replace what it holds.
        if (g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT))
            return Settings(file);
        return std::unexpected(glibError(file, *error));
    }
    return settings;
}

std::optional<std::string> Settings::text(const std::string& group, const std::string& key) const {
    GError* raw = nullptr;
    const GCharPtr value(g_key_file_get_string(keys_.get(), group.c_str(), key.c_str(), &raw));
    const GErrorPtr error(raw);
    if (error || !value)
        return std::nullopt;
    // Copied into a std::string, since GLib's buffer is freed when `value` goes out of scope.
    return std::string(value.get());
}

std::optional<int> Settings::integer(const std::string& group, const std::string& key) const {
    GError* raw = nullptr;
    const int value = g_key_file_get_integer(keys_.get(), group.c_str(), key.c_str(), &raw);
    const GErrorPtr error(raw);
    // GLib returns 0 on failure too, so the error alone tells a stored 0 from an absent or
    // malformed value.
    if (error)
        return std::nullopt;
    return value;
}

std::optional<bool> Settings::boolean(const std::string& group, const std::string& key) const {
    GError* raw = nullptr;
    const bool value = g_key_file_get_boolean(keys_.get(), group.c_str(), key.c_str(), &raw);
    const GErrorPtr error(raw);
    // As with integers, a false result means a stored "false" only when no error was set.
    if (error)
        return std::nullopt;
    return value;
}

bool Settings::hasGroup(const std::string& group) const {
    return g_key_file_has_group(keys_.get(), group.c_str());
}

void Settings::setInteger(const std::string& group, const std::string& key, int value) {
    g_key_file_set_integer(keys_.get(), group.c_str(), key.c_str(), value);
}

void Settings::setBoolean(const std::string& group, const std::string& key, bool value) {
    g_key_file_set_boolean(keys_.get(), group.c_str(), key.c_str(), value);
}

std::expected<void, Error> Settings::save() const {
    std::error_code ec;
    // `ec` is not examined: if the folder could not be made, the write below fails and reports the
    // error with the path.
    std::filesystem::create_directories(file_.parent_path(), ec);
    gsize length = 0;
    const GCharPtr text(g_key_file_to_data(keys_.get(), &length, nullptr));
    // GLib's own save syncs the file only when one existed before, and never its folder: a
    // power cut could then leave a new settings file empty, or lose its name. Written whole
    // to a temporary file, synced, renamed, and the folder synced after.
    GError* raw = nullptr;
    // 0666 is the mode asked for when the file is created, before the umask takes bits away: 022
    // leaves 0644.
    if (!g_file_set_contents_full(file_.c_str(), text.get(), static_cast<gssize>(length),
                                  static_cast<GFileSetContentsFlags>(
                                      G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                  0666, &raw)) {
        const GErrorPtr error(raw);
        return std::unexpected(glibError(file_, *error));
    }
    return {};
}

std::optional<std::string> readSetting(const std::filesystem::path& file, const std::string& group,
                                       const std::string& key) {
    // Loads and parses the file on each call, and folds a load error into "nothing"; a caller that
    // must tell the two apart uses Settings::load().
    const auto settings = Settings::load(file);
    return settings ? settings->text(group, key) : std::nullopt;
}

} // namespace vantorix::platform
