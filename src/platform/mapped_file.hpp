// A file mapped into memory, for the patch step: the file a patch starts from is read where it
// lies rather than into memory, and the file it makes is written through a shared mapping.
#pragma once

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

namespace vantorix::platform {

class MappedFile {
  public:
    // The whole of the regular file at `path`, read only. An empty file maps to no bytes.
    static std::expected<MappedFile, platform::Error> read(const std::filesystem::path& path);
    // `size` bytes of the open file `fd`, written through to it. The file must already hold
    // that many bytes, with its blocks allocated: a write into a hole on a full disk would
    // end the process instead of failing.
    static std::expected<MappedFile, platform::Error> write(int fd, std::size_t size,
                                                            const std::filesystem::path& path);

    std::span<std::byte> bytes() const { return {pages_.get(), size_}; }

    // Lets go of the pages this process has touched, so that they stop counting toward its
    // memory. The bytes stay in the page cache (and, for a written mapping, in the file): the
    // next access maps them again.
    void letGo() const;

  private:
    struct Unmap {
        std::size_t size = 0;
        void operator()(std::byte* pages) const;
    };
    MappedFile(std::byte* pages, std::size_t size) : size_(size), pages_(pages, Unmap{size}) {}

    std::size_t size_ = 0;
    std::unique_ptr<std::byte, Unmap> pages_;
};

} // namespace vantorix::platform
