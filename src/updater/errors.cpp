/*
 * Builds the updater's error values, each pairing a kind that code can branch on with a
 * description, and turns byte counts into readable text.
 */
#include "updater/errors.hpp"

#include <cstdio>
#include <iterator>
#include <utility>

namespace vantorix::updater {

using Kind = platform::Error::Kind;

platform::Error cancelled(std::string description) {
    return platform::Error{Kind::cancelled, std::move(description)};
}

platform::Error badServerResponse(std::string_view manifestPath) {
    return platform::Error{Kind::badServerResponse,
                           "bad server response: " + std::string(manifestPath)};
}

platform::Error networkError(std::string description) {
    return platform::Error{Kind::network, std::move(description)};
}

std::string amountText(std::uint64_t bytes) {
    // Small counts stay exact, and only 1 takes the singular: 0 gives "0 bytes".
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Already divided once, so index 0 means KiB: 1536 gives "1.5 KiB", while 1048576 starts at
    // 1024 and becomes "1.0 MiB".
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

} // namespace vantorix::updater
