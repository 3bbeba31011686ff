// Finding a rounded typeface among the installed fonts. The update screen uses one when it can
// and otherwise keeps the system font.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::ui {

struct FontFamily {
    std::string name;
    int heaviestWeight = 400; // CSS scale: 400 regular, 700 bold, 900 black
};

// A family counts as rounded when a word of its name is "Rounded" or "Round" (any case), unless
// it is a symbol or icon font, or when it is one of a few rounded designs known by name. The
// rounded cut of the system family wins; otherwise the one with the heaviest face, since the title
// is set in black; then the first name in byte order.
std::optional<std::string> pickRoundedFamily(std::span<const FontFamily> installed,
                                             std::string_view systemFamily);

// The installed families, as fontconfig lists them.
std::vector<FontFamily> installedFamilies();

} // namespace vantorix::ui
