#include "publish/output_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;

// Published files are for a web server to read, whatever the umask of whoever publishes.
constexpr mode_t publishedMode = 0644;

} // namespace

std::expected<OutputFile, Error> OutputFile::create(fs::path destination) {
    // A name that begins with "." is one the launcher never asks for, so a temporary file
    // left by a killed run is never fetched.
    std::string pattern = (destination.parent_path() / ".vantorix-publish-XXXXXX").string();
    platform::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd)
        return std::unexpected(fileError(destination, errno));
    fs::path temporary(pattern);
    if (::fchmod(fd.get(), publishedMode) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(fileError(temporary, error));
    }
    return OutputFile(std::move(destination), std::move(temporary), std::move(fd));
}

OutputFile::~OutputFile() {
    if (fd_)
        ::unlink(temporary_.c_str());
}

std::expected<void, Error> OutputFile::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(fileError(destination_, errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, Error> OutputFile::sync() {
    if (::fsync(fd_.get()) != 0)
        return std::unexpected(fileError(destination_, errno));
    return {};
}

std::expected<void, Error> OutputFile::commit() {
    // The descriptor is given up first, so the destructor leaves the file alone from here on;
    // a failure below removes it itself.
    const int fd = fd_.release();
    const auto fail = [this](int error) {
        ::unlink(temporary_.c_str());
        return std::unexpected(fileError(destination_, error));
    };
    // close() is where a delayed write error (a full disk on some file systems) shows.
    if (::close(fd) != 0)
        return fail(errno);
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
        return fail(errno);
    return {};
}

std::expected<void, Error> replaceFile(const fs::path& destination, std::string_view text) {
    auto output = OutputFile::create(destination);
    if (!output)
        return std::unexpected(output.error());
    if (auto written = output->write(std::as_bytes(std::span(text.data(), text.size()))); !written)
        return written;
    // On the disk before it takes the name, and the name on the disk before the next step.
    if (auto synced = output->sync(); !synced)
        return synced;
    if (auto committed = output->commit(); !committed)
        return committed;
    const platform::UniqueFd folder(
        ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0)
        return std::unexpected(fileError(destination.parent_path(), errno));
    return {};
}

} // namespace vantorix::publish
