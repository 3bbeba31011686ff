#include "publish/output_file.hpp"

#include "updater/sha.hpp"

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

std::expected<OutputFile, platform::Error> OutputFile::create(fs::path destination) {
    // A name that begins with "." is one the launcher never asks for, so a temporary file
    // left by a killed run is never fetched.
    std::string pattern = (destination.parent_path() / ".vantorix-publish-XXXXXX").string();
    platform::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd)
        return std::unexpected(platform::fileError(destination, errno));
    fs::path temporary(pattern);
    if (::fchmod(fd.get(), publishedMode) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(platform::fileError(temporary, error));
    }
    return OutputFile(std::move(destination), std::move(temporary), std::move(fd));
}

OutputFile::~OutputFile() {
    if (fd_)
        ::unlink(temporary_.c_str());
}

std::expected<void, platform::Error> OutputFile::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(platform::fileError(destination_, errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, platform::Error> OutputFile::commit() {
    // The descriptor is given up first, so the destructor leaves the file alone from here on;
    // a failure below removes it itself.
    const int fd = fd_.release();
    const auto fail = [this](int error) {
        ::unlink(temporary_.c_str());
        return std::unexpected(platform::fileError(destination_, error));
    };
    // close() is where a delayed write error (a full disk on some file systems) shows.
    if (::close(fd) != 0)
        return fail(errno);
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
        return fail(errno);
    return {};
}

std::expected<std::string, platform::Error>
copyHashing(const fs::path& from, const fs::path& destination, std::span<std::byte> buffer,
            const std::function<void(std::size_t)>& advanced, std::stop_token stop) {
    const platform::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source)
        return std::unexpected(platform::fileError(from, errno));
    ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto output = OutputFile::create(destination);
    if (!output)
        return std::unexpected(output.error());

    // One read feeds both the digest and the copy, so the digest is that of the bytes
    // written even if the game folder changes meanwhile.
    updater::Sha256 sha;
    for (;;) {
        if (stop.stop_requested())
            return std::unexpected(
                platform::Error{platform::Error::Kind::cancelled, "the publish was interrupted"});
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(platform::fileError(from, errno));
        }
        if (got == 0)
            break;
        const auto piece = buffer.first(static_cast<std::size_t>(got));
        sha.update(piece);
        if (auto written = output->write(piece); !written)
            return std::unexpected(written.error());
        advanced(piece.size());
    }
    if (auto committed = output->commit(); !committed)
        return std::unexpected(committed.error());
    return sha.finish();
}

std::expected<void, platform::Error> replaceFile(const fs::path& destination,
                                                 std::string_view text) {
    auto output = OutputFile::create(destination);
    if (!output)
        return std::unexpected(output.error());
    if (auto written = output->write(std::as_bytes(std::span(text.data(), text.size()))); !written)
        return written;
    return output->commit();
}

} // namespace vantorix::publish
