// Runs the real vantorix-publish and keeps what it printed.
#pragma once

#include "temp_folder.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorix::test {

struct Ran {
    int status = -1; // the exit status; 128 + the signal when a signal ended it
    std::string out;
    std::string err;
};

// Changes to this process's environment for the child: a value sets a variable, nothing
// removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// vantorix-publish with these arguments, to its end.
Ran runPublish(const std::vector<std::string>& arguments, const EnvironmentChanges& env = {});

// `program` with these arguments, to its end.
Ran runProgram(const std::string& program, const std::vector<std::string>& arguments);

// vantorix-publish (or `program`) started in the background, so that a test can signal it half
// way.
class RunningPublish {
  public:
    RunningPublish(const std::vector<std::string>& arguments, const EnvironmentChanges& env = {},
                   const std::string& program = VANTORIX_PUBLISH);
    ~RunningPublish(); // kills it when it was not waited for
    RunningPublish(const RunningPublish&) = delete;
    RunningPublish& operator=(const RunningPublish&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    Ran wait();
    // Its end within `timeout`; nothing when it is still running then.
    std::optional<Ran> waitFor(std::chrono::milliseconds timeout);

  private:
    TempFolder folder_; // its standard output and error, as files: nothing to drain
    pid_t pid_ = -1;
};

// Every file under `folder`, hidden ones included: relative path -> contents.
std::map<std::string, std::string> treeOf(const std::filesystem::path& folder);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

} // namespace vantorix::test
