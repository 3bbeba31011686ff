// Holds another process's first open of one file until the test has done something: a way to
// change the game folder at a known point of a publish, with no hook in the program. Built on
// fanotify's permission events, which need CAP_SYS_ADMIN.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vantorix::test {

class OpenTrap {
  public:
    // Watches opens of `file`; nothing when this system does not let us (and why, in `why`).
    static std::unique_ptr<OpenTrap> set(const std::filesystem::path& file, std::string& why);
    ~OpenTrap();
    OpenTrap(const OpenTrap&) = delete;
    OpenTrap& operator=(const OpenTrap&) = delete;

    // Waits for the `nth` open of the file (those before go on at once), runs `meanwhile`
    // while that open waits, then lets it go on and watches no more. False when it did not
    // come within `timeout`.
    bool spring(const std::function<void()>& meanwhile, std::chrono::milliseconds timeout,
                int nth = 1);

  private:
    explicit OpenTrap(int group) : group_(group) {}
    void close();

    int group_ = -1;
};

} // namespace vantorix::test
