#include "publish/game_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace vantorix::publish {

std::expected<platform::UniqueFd, Error> openGameFile(const std::filesystem::path& content,
                                                      const std::filesystem::path& shown) {
    const auto changed = [&] {
        return std::unexpected(Error{
            Error::Kind::file, shown.string() + ": the file changed while it was being published"});
    };
    const auto failed = [&](int error) {
        // A link where a folder was (ENOTDIR, as the folder is opened without following it)
        // or where the file was (ELOOP).
        if (error == ENOTDIR || error == ELOOP)
            return changed();
        return std::unexpected(fileError(shown, error));
    };
    if (!content.is_absolute() || !content.has_filename())
        return changed();

    // One step at a time from the root: O_NOFOLLOW covers only the last name of a path.
    platform::UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return failed(errno);
    const std::filesystem::path parents = content.relative_path().parent_path();
    for (const std::filesystem::path& name : parents) {
        platform::UniqueFd next(
            ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return failed(errno);
        folder = std::move(next);
    }
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is refused below.
    platform::UniqueFd file(::openat(folder.get(), content.filename().c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file)
        return failed(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return failed(errno);
    if (!S_ISREG(status.st_mode))
        return changed();
    return file;
}

} // namespace vantorix::publish
