// The user's settings file: groups of key=value lines (a GLib key file). It is loaded whole,
// read and changed in memory, and written back whole with every group, key and comment it had.
#pragma once

#include "platform/error.hpp"
#include "platform/glib_ptr.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorix::platform {

class Settings {
  public:
    // The settings in `file`: empty when the file does not exist, an error when it exists but
    // cannot be read or does not parse.
    static std::expected<Settings, Error> load(const std::filesystem::path& file);
    // No settings, to be written to `file`.
    explicit Settings(std::filesystem::path file);

    // A key's value; nothing when the key is absent or its value is not of that type (a text
    // must be valid UTF-8).
    std::optional<std::string> text(const std::string& group, const std::string& key) const;
    std::optional<int> integer(const std::string& group, const std::string& key) const;
    std::optional<bool> boolean(const std::string& group, const std::string& key) const;
    bool hasGroup(const std::string& group) const;

    void setInteger(const std::string& group, const std::string& key, int value);
    void setBoolean(const std::string& group, const std::string& key, bool value);

    // Writes every group and key back to the file, creating its folder when needed. The text
    // goes to a temporary file beside it, which then replaces the file by a rename.
    std::expected<void, Error> save() const;

  private:
    std::filesystem::path file_;
    GKeyFilePtr keys_;
};

// The text value of `key` in `group`; nothing when the file is missing or malformed, or the
// key is absent or not valid UTF-8.
std::optional<std::string> readSetting(const std::filesystem::path& file, const std::string& group,
                                       const std::string& key);

} // namespace vantorix::platform
