/*
 * Walks the roots in order, building a path under each and opening it, until one yields a regular
 * file.
 */
#include "server/find_file.hpp"

#include "server/beneath.hpp"
#include "server/path.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vantorix::server {

FoundFile findFile(const std::vector<std::string>& roots, std::string_view target) {
    for (const auto& root : roots) {
        auto path = candidate(root, target);
        if (!path)
            continue;
        auto opened = openCandidate(root, *path);
        if (!opened.fd) {
            // These errors say nothing about whether the file exists, so they must not count as a
            // miss.
            if (opened.error == EMFILE || opened.error == ENFILE || opened.error == ENOMEM) {
                FoundFile none;
                none.outcome = FoundFile::Outcome::outOfDescriptors;
                return none;
            }
            continue;
        }
        struct stat st {};
        // The check runs on the open descriptor, so it judges the very file that is returned,
        // whatever the path names by then.
        if (::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        return {.outcome = FoundFile::Outcome::found,
                .fd = std::move(opened.fd),
                .size = static_cast<std::uint64_t>(st.st_size),
                .path = std::move(*path)};
    }
    return {};
}

} // namespace vantorix::server
