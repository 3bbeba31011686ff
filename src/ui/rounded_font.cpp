/*
 * Lists the installed font families through fontconfig and chooses a rounded one among them.
 * installedFamilies folds the faces into one entry per family, and pickRoundedFamily ranks such
 * entries by name and weight. The choice itself makes no fontconfig calls, so it depends only on
 * its arguments.
 */
#include "ui/rounded_font.hpp"

#include "platform/owner.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace vantorix::ui {
namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Splits at spaces, hyphens and underscores. The list starts with one empty word so that back() is
// valid from the first character; runs of separators add no empty words, and a trailing one is
// dropped. "Foo--Bar Rounded" gives foo, bar, rounded.
std::vector<std::string> lowerWords(std::string_view name) {
    std::vector<std::string> words(1);
    for (char c : name) {
        if (c == ' ' || c == '-' || c == '_') {
            if (!words.back().empty())
                words.emplace_back();
        } else {
            words.back() += lower(c);
        }
    }
    if (words.back().empty())
        words.pop_back();
    return words;
}

bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool isRounded(std::string_view name) {
    // Rounded designs whose names do not say so.
    for (std::string_view known : {"Quicksand", "Comfortaa", "Nunito"})
        if (sameName(name, known))
            return true;
    bool rounded = false;
    for (const auto& word : lowerWords(name)) {
        if (word == "symbols" || word == "icons" || word == "icon" || word == "emoji")
            return false;
        // No early return on a match: a later word such as "icons" must still be able to rule the
        // name out.
        rounded = rounded || word == "rounded" || word == "round";
    }
    return rounded;
}

} // namespace

std::optional<std::string> pickRoundedFamily(std::span<const FontFamily> installed,
                                             std::string_view systemFamily) {
    const FontFamily* best = nullptr;
    for (const auto& family : installed) {
        if (!isRounded(family.name))
            continue;
        // Returning at once puts this match above any weight, wherever it stands in the list.
        // System family "Foo" matches "foo rounded".
        if (!systemFamily.empty() &&
            (sameName(family.name, std::string(systemFamily) + " Rounded") ||
             sameName(family.name, std::string(systemFamily) + " Round")))
            return family.name;
        if (best == nullptr || family.heaviestWeight > best->heaviestWeight ||
            (family.heaviestWeight == best->heaviestWeight && family.name < best->name))
            best = &family;
    }
    if (best == nullptr)
        return std::nullopt;
    return best->name;
}

std::vector<FontFamily> installedFamilies() {
    platform::Owner<FcPattern, FcPatternDestroy> pattern(FcPatternCreate());
    platform::Owner<FcObjectSet, FcObjectSetDestroy> objects(
        FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, static_cast<char*>(nullptr)));
    if (!pattern || !objects)
        return {};
    platform::Owner<FcFontSet, FcFontSetDestroy> fonts(
        FcFontList(nullptr, pattern.get(), objects.get()));
    if (!fonts)
        return {};

    // One entry per face; fold them into families with their heaviest face.
    std::map<std::string, int> heaviest;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* family = nullptr;
        // Index 0 takes only the face's first family name. The string belongs to the pattern, so
        // it is not freed here; the map key is a copy.
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch)
            continue;
        double weight = FC_WEIGHT_REGULAR;
        FcRange* range = nullptr; // a variable font spans its weights
        double lowest = 0;
        // For a range, weight receives the upper end, which is the heaviest the face can be.
        if (FcPatternGetRange(fonts->fonts[i], FC_WEIGHT, 0, &range) == FcResultMatch)
            FcRangeGetDouble(range, &lowest, &weight);
        else
            FcPatternGetDouble(fonts->fonts[i], FC_WEIGHT, 0, &weight);
        // fontconfig has its own weight scale, where bold is 200; the conversion makes that 700.
        const int css = static_cast<int>(std::lround(FcWeightToOpenTypeDouble(weight)));
        auto [entry, added] = heaviest.try_emplace(reinterpret_cast<const char*>(family), css);
        if (!added)
            entry->second = std::max(entry->second, css);
    }

    std::vector<FontFamily> families;
    families.reserve(heaviest.size());
    for (auto& [name, weight] : heaviest)
        families.push_back({name, weight});
    return families;
}

} // namespace vantorix::ui
