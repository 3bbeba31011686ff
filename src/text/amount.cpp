/*
 * Turns a byte count into short text in binary units, dividing by 1024 until the value drops below
 * it or the units run out.
 */
#include "text/amount.hpp"

#include <cstdio>
#include <iterator>

namespace vantorix::text {

std::string amountText(std::uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.2f", value);
    // "64.00" reads as "64", "16.50" as "16.5".
    std::string text = digits;
    // The decimal point stops this loop, so 100.00 keeps its whole zeros: it becomes "100." and
    // then "100".
    while (text.ends_with('0'))
        text.pop_back();
    if (text.ends_with('.'))
        text.pop_back();
    return text + " " + units[unit];
}

} // namespace vantorix::text
