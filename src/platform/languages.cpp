/*
 * Filters locale names into language tags, keeping their order so that the most wanted one stays
 * first. GLib's list goes from userLanguages() to languageTags(), which puts each name through
 * tagOf() and drops what fails or repeats. The result has at least one entry.
 */
#include "platform/languages.hpp"

#include <glib.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace vantorix::platform {
namespace {

// Spelled out in ASCII because std::isalpha() follows the C locale and is undefined for negative
// char values.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAlnum(char c) {
    return isAlpha(c) || (c >= '0' && c <= '9');
}

// "de_AT.UTF-8@euro" -> "de-AT"; nothing when the rest is not language[-subtag...] with a
// language of 2 or 3 letters and subtags of 2 to 8 letters or digits.
std::optional<std::string> tagOf(std::string name) {
    name = name.substr(0, name.find_first_of(".@"));
    std::replace(name.begin(), name.end(), '_', '-');
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        // Past the last hyphen find() gives npos, which min() turns into the end of the name.
        // "de-AT" yields the parts 0-2 and 3-5; "de-" leaves an empty last part and is refused.
        const auto end = std::min(name.find('-', start), name.size());
        const auto part = std::string_view(name).substr(start, end - start);
        // The length test on the first part is what turns away "C" and "POSIX".
        const bool valid = first ? (part.size() == 2 || part.size() == 3) &&
                                       std::all_of(part.begin(), part.end(), isAlpha)
                                 : part.size() >= 2 && part.size() <= 8 &&
                                       std::all_of(part.begin(), part.end(), isAlnum);
        if (!valid)
            return std::nullopt;
        if (end == name.size())
            return name;
        start = end + 1;
    }
}

} // namespace

std::vector<std::string> languageTags(const std::vector<std::string>& localeNames) {
    std::vector<std::string> tags;
    for (const auto& name : localeNames) {
        const auto tag = tagOf(name);
        // "de_AT.UTF-8" and "de_AT" both become "de-AT"; the second one is dropped here.
        if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end())
            tags.push_back(*tag);
    }
    if (tags.empty())
        tags.push_back("en-US");
    return tags;
}

std::vector<std::string> userLanguages() {
    std::vector<std::string> names;
    for (const gchar* const* name = g_get_language_names(); *name; ++name)
        names.emplace_back(*name);
    return languageTags(names);
}

} // namespace vantorix::platform
