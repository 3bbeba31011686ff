/*
 * Turns one stat or fstat into a FileIdentity through a shared conversion, so a path and a
 * descriptor of the same unchanged file compare equal.
 */
#include "platform/file_identity.hpp"

#include <sys/stat.h>

namespace vantorix::platform {
namespace {

std::int64_t nanoseconds(const timespec& time) {
    // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::optional<FileIdentity> identityOf(const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity{.size = static_cast<std::uint64_t>(st.st_size),
                        .modifiedNanoseconds = nanoseconds(st.st_mtim),
                        .changedNanoseconds = nanoseconds(st.st_ctim),
                        .inode = static_cast<std::uint64_t>(st.st_ino),
                        .device = static_cast<std::uint64_t>(st.st_dev)};
}

} // namespace

Probe probe(const char* path) {
    struct stat st {};
    // Every stat failure ends here, so a path behind an unsearchable folder also reads as not
    // existing.
    if (::stat(path, &st) != 0)
        return {};
    // A folder gives exists true with an empty identity.
    return {.exists = true, .identity = identityOf(st)};
}

std::optional<FileIdentity> identify(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return identityOf(st);
}

} // namespace vantorix::platform
