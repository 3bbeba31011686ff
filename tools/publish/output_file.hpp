// Writing into the output folder so that a reader (a web server, an upload) sees a file either
// as it was or whole, never half written: each file is written under a hidden temporary name
// in its own folder and renamed into place.
#pragma once

#include "publish/error.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantorix::publish {

// A new file with a hidden name beside its final place; removed again unless committed.
class OutputFile {
  public:
    // Creates it in the folder of `destination`, which must exist.
    static std::expected<OutputFile, Error> create(std::filesystem::path destination);
    ~OutputFile();
    // A moved-from object holds no descriptor, and so leaves the file alone.
    OutputFile(OutputFile&&) noexcept = default;
    OutputFile& operator=(OutputFile&&) = delete;

    std::expected<void, Error> write(std::span<const std::byte> bytes);
    // Its bytes reach the disk.
    std::expected<void, Error> sync();
    // Closes the file and renames it over the destination.
    std::expected<void, Error> commit();

  private:
    OutputFile(std::filesystem::path destination, std::filesystem::path temporary,
               platform::UniqueFd fd)
        : destination_(std::move(destination)), temporary_(std::move(temporary)),
          fd_(std::move(fd)) {}

    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    // Open exactly as long as the temporary file is this object's to remove: until it is
    // committed, or moved to another object.
    platform::UniqueFd fd_;
};

// Writes `text` as the whole of `destination`, replacing what was there in one rename.
std::expected<void, Error> replaceFile(const std::filesystem::path& destination,
                                       std::string_view text);

} // namespace vantorix::publish
