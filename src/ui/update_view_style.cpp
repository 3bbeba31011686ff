// The update screen's look, as one style sheet for the display.
#include "ui/update_view.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vantorix::ui {
namespace {

// Numbers in CSS must not follow the user's locale (a decimal comma would break the sheet).
std::string number(double value) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return {text, end};
}

std::string channel(float value) {
    return std::to_string(std::lround(value * 255.0f));
}

std::string color(const GdkRGBA& rgba, double alpha) {
    return "rgba(" + channel(rgba.red) + ", " + channel(rgba.green) + ", " + channel(rgba.blue) +
           ", " + number(alpha) + ")";
}

std::string color(const GdkRGBA& rgba) {
    return color(rgba, rgba.alpha);
}

constexpr GdkRGBA background{0.051f, 0.039f, 0.141f, 1.0f};
constexpr GdkRGBA white{1.0f, 1.0f, 1.0f, 1.0f};

} // namespace

std::string UpdateView::rounded(const std::optional<std::string>& family, double size, int weight) {
    std::string rules;
    if (family) {
        std::string quoted;
        for (char c : *family)
            if (c != '"' && c != '\\')
                quoted += c;
        rules += "font-family: \"" + quoted + "\"; ";
    }
    // Without a family the label keeps the system font (the gtk-font-name setting).
    rules += "font-size: " + number(size) + "px; font-weight: " + std::to_string(weight) + ";";
    return rules;
}

std::string UpdateView::css(const std::optional<std::string>& family) {
    constexpr int black = 900, bold = 700, semibold = 600;
    std::string sheet;
    const auto rule = [&sheet](std::string_view selector, const std::string& body) {
        sheet += ".vantorix-update";
        sheet += selector;
        sheet += " { " + body + " }\n";
    };
    rule("", "background-color: " + color(background) + ";");
    rule(" .update-title", "color: " + color(gold) + "; " + rounded(family, 30, black));
    rule(" .update-detail", "color: " + color(white, 0.7) + "; " + rounded(family, 13, semibold));
    rule(" .update-track", "background-color: " + color(white, 0.1) + "; border-radius: 5px;");
    // The glow spills past the track, which does not clip its children.
    rule(" .update-fill", "background-color: " + color(cyan) +
                              "; border-radius: 5px; box-shadow: 0 0 8px " + color(cyan, 0.9) +
                              ";");
    // Every property the theme gives buttons in any state is overridden, so that the button
    // keeps its own flat look in every state but the two below. Its outline is drawn by the view:
    // GTK rounds CSS border widths down to whole pixels, and 1.5 px is wanted.
    rule(" button.update-skip",
         "min-width: 0; min-height: 0; padding: 0; margin: 0; background: none; border: none; "
         "box-shadow: none; text-shadow: none; transition: none; border-radius: 15px; color: " +
             color(cyan) + "; " + rounded(family, 13, bold));
    // Hovered, the button's face lights up in its own cyan; pressed, more so.
    rule(" button.update-skip:hover", "background-color: " + color(cyan, 0.14) + ";");
    rule(" button.update-skip:active", "background-color: " + color(cyan, 0.3) + ";");
    rule(" button.update-skip:focus-visible", "outline-color: " + color(cyan, 0.6) + ";");
    return sheet;
}

} // namespace vantorix::ui
