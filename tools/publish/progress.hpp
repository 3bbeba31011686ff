// The progress line drawn on standard error while files are hashed, copied or fetched.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorix::publish {

struct ProgressFigures {
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0; // 0 when unknown: the bar then follows the files
    std::size_t filesDone = 0;
    std::size_t filesTotal = 0;
    double seconds = 0;
};

// "[#########...........]  45%  483/1074 MB  1690/3745 files  1210 MB/s" (1 MB = 10^6 bytes).
std::string progressLine(const ProgressFigures& figures);

// Draws the line in place on standard error, when enabled; does nothing otherwise.
class ProgressDisplay {
  public:
    explicit ProgressDisplay(bool enabled) : enabled_(enabled) {}
    bool enabled() const { return enabled_; }
    // `figures.seconds` is filled in from the display's own clock.
    void draw(ProgressFigures figures) const;
    // Removes the line, leaving the cursor at the start of an empty line.
    void clear() const;

  private:
    bool enabled_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The progress line is drawn only for someone watching: when standard output is a terminal.
bool outputIsTerminal();

} // namespace vantorix::publish
