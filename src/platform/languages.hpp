// The user's languages as BCP 47 tags ("de-AT", "de"), most wanted first, for the web view: a
// page reads the first one as navigator.language, and some runtimes refuse anything that is not
// a valid tag.
#pragma once

#include <string>
#include <vector>

namespace vantorix::platform {

// The tags for locale names as GLib lists them ("de_AT.UTF-8", "de_AT", "de", "C"): encodings
// and modifiers dropped, "_" as "-", each tag once, the C and POSIX locales and anything that is
// not a tag skipped. "en-US" when nothing is left.
std::vector<std::string> languageTags(const std::vector<std::string>& localeNames);

// The tags for the process's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::vector<std::string> userLanguages();

} // namespace vantorix::platform
