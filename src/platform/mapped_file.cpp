#include "platform/mapped_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace vantorix::platform {

void MappedFile::Unmap::operator()(std::byte* pages) const {
    if (pages && size > 0)
        ::munmap(pages, size);
}

std::expected<MappedFile, platform::Error> MappedFile::read(const std::filesystem::path& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(platform::fileError(path, errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(platform::fileError(path, errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(platform::fileError(path, EINVAL));
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size == 0)
        return MappedFile(nullptr, 0);
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (pages == MAP_FAILED)
        return std::unexpected(platform::fileError(path, errno));
    // Matches are read mostly front to back; the kernel reads ahead accordingly.
    ::madvise(pages, size, MADV_SEQUENTIAL);
    return MappedFile(static_cast<std::byte*>(pages), size);
}

std::expected<MappedFile, platform::Error> MappedFile::write(int fd, std::size_t size,
                                                             const std::filesystem::path& path) {
    if (size == 0)
        return MappedFile(nullptr, 0);
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pages == MAP_FAILED)
        return std::unexpected(platform::fileError(path, errno));
    return MappedFile(static_cast<std::byte*>(pages), size);
}

void MappedFile::letGo() const {
    // For a shared mapping the written bytes are already the file's; for a private read-only
    // one nothing was ever copied. Either way nothing is lost.
    if (size_ > 0)
        ::madvise(pages_.get(), size_, MADV_DONTNEED);
}

} // namespace vantorix::platform
