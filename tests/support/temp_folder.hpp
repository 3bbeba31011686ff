// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorix::test {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

  private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating its parent folders.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// The whole file; throws when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace vantorix::test
