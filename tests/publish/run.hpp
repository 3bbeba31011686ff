// Runs the real vantorix-publish and keeps what it printed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vantorix::test {

struct Ran {
    int status = -1; // the exit status; 128 + the signal when a signal ended it
    std::string out;
    std::string err;
};

// `program` with these arguments, to its end.
Ran runProgram(const std::string& program, const std::vector<std::string>& arguments);

// vantorix-publish with these arguments, to its end.
Ran runPublish(const std::vector<std::string>& arguments);

// Every file under `folder`, hidden ones included: relative path -> contents.
std::map<std::string, std::string> treeOf(const std::filesystem::path& folder);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

} // namespace vantorix::test
