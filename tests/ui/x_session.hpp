// What a test needs to drive a real window: its own Xvfb on a display number the server picks, a
// child process that is always stopped and reaped, and screenshots read as RGB pixels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorix::test {

using Clock = std::chrono::steady_clock;

// A child process, found on PATH, with `environment` ("NAME=value") added to ours. With
// `captureOutput`, its standard output can be read. The destructor sends SIGTERM, then SIGKILL
// if it has not ended within a few seconds, and reaps it.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
          bool captureOutput = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of its output, without the line end; nothing if none came by the deadline or
    // the output ended first.
    std::optional<std::string> readLine(Clock::time_point deadline);
    // All of its output up to its end, or nothing if it did not end by the deadline.
    std::optional<std::string> readAll(Clock::time_point deadline);
    // Its exit status once it has ended, or nothing if it is still running at the deadline.
    std::optional<int> wait(Clock::time_point deadline);
    pid_t pid() const { return pid_; }

  private:
    bool fill(Clock::time_point deadline);

    pid_t pid_ = -1;
    int output_ = -1;
    bool ended_ = false;
    std::string buffered_;
    std::optional<int> status_;
};

struct Rgb {
    int r, g, b;
    bool near(Rgb other, int tolerance = 3) const;
};

struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes; // RGB, row by row
    Rgb at(int x, int y) const;
};

// An Xvfb server on a free display, 1280 × 800 at 24 bits, without TCP. Screenshots are read
// over one connection of its own, held for the server's life.
class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; } // ":N"
    std::string environment() const { return "DISPLAY=" + display_; }
    Screenshot screenshot() const;
    // One pixel of the screen, read on its own: quick enough to follow a 0.35 s animation,
    // which whole screenshots are not.
    Rgb pixel(int x, int y) const;
    // Runs xdotool on this display with `arguments`; true when it succeeded.
    bool xdotool(const std::vector<std::string>& arguments) const;

    static constexpr int width = 1280, height = 800;

  private:
    std::optional<Child> server_;
    std::string display_;
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

} // namespace vantorix::test
