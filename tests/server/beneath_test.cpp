// Opening beneath a root, by the kernel and by the walk that the server falls back to: one
// table of links through both, since this machine's kernel would otherwise never use the walk;
// and through the server's way in, which opens a path without links in one call.
#include "server/beneath.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using server::Opened;

// What the server would send from an opened file: its bytes when it is a regular file.
std::optional<std::string> served(const Opened& opened) {
    struct stat st {};
    if (!opened.fd || ::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(opened.fd.get(), bytes.data(), bytes.size(), 0) !=
        static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    return bytes;
}

TEST(Beneath, TheKernelAndTheWalkFollowTheSameLinks) {
    const TempFolder dir;
    const auto root = dir / "root";
    writeFile(root / "a.txt", "a");
    writeFile(root / "sub" / "b.txt", "b");
    writeFile(dir / "secret.txt", "secret");
    // The root is named through a link of its own, as a data folder under a linked home would
    // be; an absolute link inside may spell either path.
    const auto alias = dir / "alias";
    fs::create_directory_symlink(root, alias);
    const std::pair<fs::path, fs::path> links[] = {
        {"to-a", "a.txt"},
        {"sub/up-a", "../a.txt"},
        {"sub/round", "../sub/./../sub/b.txt"},
        {"real-a", root / "a.txt"},
        {"alias-a", alias / "a.txt"},
        {"real-sub", root / "sub"},
        {"self", "."},
        {"dir-slash", "sub/"},
        {"file-slash", "a.txt/"},
        {"escape", "../secret.txt"},
        {"sub/escape", "../../secret.txt"},
        {"real-escape", root / "sub/../../secret.txt"},
        {"outside", dir / "secret.txt"},
        {"etc", "/etc"},
        {"top", "/"},
        {"prefix", dir / "root-not"}, // begins with the root's text, but is not in it
        {"loop", "loop"},
        {"dangling", "missing"},
    };
    for (const auto& [name, target] : links)
        fs::create_symlink(target, root / name);
    writeFile(dir / "root-not" / "x", "sibling");
    // Opened without waiting for a writer, then refused as no regular file.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a.txt", "a"},
        {"sub/b.txt", "b"},
        {"to-a", "a"},
        {"sub/up-a", "a"},
        {"sub/round", "b"},
        {"real-a", "a"},
        {"alias-a", "a"},
        {"real-sub/b.txt", "b"},
        {"self/self/a.txt", "a"},
        {"dir-slash/b.txt", "b"},
        {"sub", std::nullopt},
        {"self", std::nullopt},
        {"dir-slash", std::nullopt},
        {"file-slash", std::nullopt},
        {"a.txt/x", std::nullopt},
        {"escape", std::nullopt},
        {"sub/escape", std::nullopt},
        {"real-escape", std::nullopt},
        {"outside", std::nullopt},
        {"etc/passwd", std::nullopt},
        {"etc", std::nullopt},
        {"top/etc/passwd", std::nullopt},
        {"prefix/x", std::nullopt},
        {"loop", std::nullopt},
        {"dangling", std::nullopt},
        {"missing", std::nullopt},
        {"pipe", std::nullopt},
    };
    const platform::UniqueFd rootFd{::open(alias.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(rootFd);
    for (const auto& [relative, expected] : cases) {
        EXPECT_EQ(served(server::openBeneath(alias.c_str(), relative.c_str())), expected)
            << "kernel: " << relative;
        EXPECT_EQ(served(server::walkBeneath(rootFd.get(), alias.native(), relative)), expected)
            << "walk: " << relative;
        // The server's way in: through the alias every name has a link on its way, and through
        // the root's real path the one call opens what has none, as openBeneath would.
        EXPECT_EQ(served(server::openCandidate(alias, alias.native() + "/" + relative)), expected)
            << "candidate: " << relative;
        EXPECT_EQ(served(server::openCandidate(root, root.native() + "/" + relative)),
                  served(server::openBeneath(root.c_str(), relative.c_str())))
            << "candidate, real root: " << relative;
    }
}

} // namespace
} // namespace vantorix::test
