// What the update screen shows for a count of files: the line of text under the bar and the
// width of the bar's fill. Kept apart from the widgets so that they can be checked without a
// display.
#pragma once

#include <string>

namespace vantorix::ui {

// "3 of 12 files · your saves stay safe": plain decimal digits, never grouped.
inline std::string progressText(long long done, long long of) {
    return std::to_string(done) + " of " + std::to_string(of) +
           " files \u00B7 your saves stay safe";
}

// While the installed files are compared with a large manifest and the count is not known yet.
inline std::string checkingText() {
    return "checking the installed files \u00B7 your saves stay safe";
}

// While every installed file is checked before play, after the machine stopped mid-update.
inline std::string verifyingText(long long done, long long of) {
    return "checking " + std::to_string(done) + " of " + std::to_string(of) +
           " files \u00B7 your saves stay safe";
}

// done × barWidth ÷ of, the multiplication first; 0 when there is nothing to count. Callers keep
// done within 0…of, so the result is not clamped.
inline double fillWidthFor(long long done, long long of, double barWidth) {
    if (of <= 0)
        return 0.0;
    return static_cast<double>(done) * barWidth / static_cast<double>(of);
}

} // namespace vantorix::ui
