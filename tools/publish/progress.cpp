/*
 * Formats the progress figures as one line of text and redraws it in place on standard error. draw
 * adds the elapsed time and passes the figures to progressLine, which does no output itself, and
 * clear wipes the line before other text is printed.
 */
#include "publish/progress.hpp"

#include <cstdio>
#include <unistd.h>

namespace vantorix::publish {

std::string progressLine(const ProgressFigures& figures) {
    constexpr int barWidth = 30;
    const double fraction =
        figures.bytesTotal > 0
            ? static_cast<double>(figures.bytesDone) / static_cast<double>(figures.bytesTotal)
        : figures.filesTotal > 0
            ? static_cast<double>(figures.filesDone) / static_cast<double>(figures.filesTotal)
            : 1.0;
    // Rounded down: 450 of 1000 MB is 0.45, so 13 of the 30 places are filled. Done must not
    // exceed total, because the count of dots would go below zero.
    const int filled = static_cast<int>(fraction * barWidth);
    std::string line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";

    char text[160];
    const double megabytes = static_cast<double>(figures.bytesDone) / 1e6;
    const double rate = figures.seconds > 0 ? megabytes / figures.seconds : 0;
    if (figures.bytesTotal > 0)
        std::snprintf(text, sizeof text, " %3d%%  %.0f/%.0f MB  %zu/%zu files  %.0f MB/s",
                      static_cast<int>(fraction * 100), megabytes,
                      static_cast<double>(figures.bytesTotal) / 1e6, figures.filesDone,
                      figures.filesTotal, rate);
    else
        std::snprintf(text, sizeof text, " %3d%%  %zu/%zu files  %.0f MB  %.0f MB/s",
                      static_cast<int>(fraction * 100), figures.filesDone, figures.filesTotal,
                      megabytes, rate);
    return line + text;
}

void ProgressDisplay::draw(ProgressFigures figures) const {
    if (!enabled_)
        return;
    // The figures are a copy, so the caller's own are untouched. The rate is thus an average since
    // the display was made.
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // "\r" back to the start, the line, then erase whatever a longer earlier line left.
    std::fprintf(stderr, "\r%s\033[K", progressLine(figures).c_str());
    std::fflush(stderr);
}

void ProgressDisplay::clear() const {
    if (!enabled_)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

bool outputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

} // namespace vantorix::publish
