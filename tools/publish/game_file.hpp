// Opening a game file that the walk over the game folder accepted, so that the bytes read are
// those of the file it judged. Between the walk and the read, whoever can write the game folder
// could swap a file, or a folder above it, for a symbolic link to a secret elsewhere on this
// machine, or for a FIFO that no one writes.
#pragma once

#include "publish/error.hpp"
#include "platform/unique_fd.hpp"

#include <expected>
#include <filesystem>

namespace vantorix::publish {

// Opens `content`, an absolute path without symbolic links (GameFile::content), for reading,
// following no link on any step of the way, and only when it is still a regular file. An
// error names `shown` (GameFile::source): for a link, a FIFO or anything else that is no
// longer a plain file there, "SHOWN: the file changed while it was being published". Never
// waits for a FIFO's writer or a device.
std::expected<platform::UniqueFd, Error> openGameFile(const std::filesystem::path& content,
                                                      const std::filesystem::path& shown);

} // namespace vantorix::publish
