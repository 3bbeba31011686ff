// The order of an update's system calls, as strace sees them: every file written for the
// update reaches the disk before the rename that makes "game.new" live, and the rename itself
// does right after. A power cut may keep a rename whose data never got there; this is what
// keeps the live folder whole then.
#include "helpers.hpp"
#include "nginx.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;

// One system call of the trace: its name, the path of its first descriptor or argument, and
// the line it came from.
struct Call {
    std::string name;
    std::string path;
    std::string line;
};

// strace -f -y prints "PID name(FD</path>, ..." or "PID name(AT_FDCWD, "/path", ...".
std::optional<Call> parse(const std::string& line) {
    static const std::regex call(
        R"re(^\d+\s+(\w+)\((?:-?\d+<([^>]*)>|AT_FDCWD(?:<[^>]*>)?, "([^"]*)"|"([^"]*)"))re");
    std::smatch m;
    if (!std::regex_search(line, m, call))
        return std::nullopt;
    std::string path = m[2].matched ? m[2].str() : m[3].matched ? m[3].str() : m[4].str();
    return Call{m[1].str(), path, line};
}

std::vector<Call> traceOf(const fs::path& file) {
    std::vector<Call> calls;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.find("= -1") == std::string::npos) // failed calls change nothing
            if (auto parsed = parse(line))
                calls.push_back(std::move(*parsed));
    return calls;
}

bool isWrite(const std::string& name) {
    return name == "write" || name == "pwrite64" || name == "writev" || name == "copy_file_range" ||
           name == "sendfile" || name == "ftruncate" || name == "fallocate";
}

TEST(Durability, EveryFileOfAnUpdateIsOnTheDiskBeforeItGoesLiveAndTheRenameAfter) {
    // A sandbox may forbid tracing altogether; there is nothing to learn then.
    if (runProgram({"strace", "-qq", "-o", "/dev/null", "true"}) != 0)
        GTEST_SKIP() << "strace cannot trace a process here";
    TempFolder root;
    Nginx nginx;
    const fs::path bundled = root.path() / "bundled";
    const fs::path dir = root.path() / "data";
    const fs::path exe = root.path() / "vantorix";
    writeFile(exe, "the launcher");
    fs::create_directories(bundled);
    Tree files;
    for (int i = 0; i < 6; ++i)
        files["assets/f" + std::to_string(i) + ".bin"] = std::string(5000 + i, 'a' + i);
    files["index.html"] = "<p>2</p>";
    plant(nginx.root(), files);
    const auto manifest = manifestOf("2", files);
    writeFile(root.path() / "version.json", manifestDocument(manifest.version, manifest.files));
    // An earlier update left the live folder: version 1, one file different.
    Tree earlier = files;
    earlier["index.html"] = "<p>1</p>";
    plant(dir / "game", earlier);

    const fs::path trace = root.path() / "trace";
    ASSERT_EQ(
        runProgram(
            {"strace", "-f", "-y", "-qq", "-s", "0", "-o", trace.string(), "-e",
             "trace=openat,write,pwrite64,writev,copy_file_range,sendfile,ftruncate,"
             "fallocate,rename,renameat,renameat2,link,linkat,unlink,unlinkat,fsync,fdatasync,"
             "syncfs",
             VANTORIX_APPLY_CHILD, bundled.string(), dir.string(), nginx.origin(),
             (root.path() / "version.json").string(), exe.string()}),
        0)
        << "the update under strace failed";
    const auto calls = traceOf(trace);
    ASSERT_FALSE(calls.empty());

    const std::string data = fs::canonical(dir).string();
    const std::string staging = data + "/game.new";
    const std::string live = data + "/game";
    // Where the swap puts "game.new" live.
    std::optional<std::size_t> swap;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name.starts_with("rename") &&
            calls[i].line.find("\"" + staging + "\"") != std::string::npos &&
            calls[i].line.find("\"" + live + "\"") != std::string::npos)
            swap = i;
    if (!swap) {
        std::string renames;
        for (const Call& c : calls)
            if (c.name.starts_with("rename"))
                renames += c.line + "\n";
        FAIL() << "no rename of game.new into game in the trace; renames:\n"
               << renames << calls.size() << " calls, first: " << calls.front().line;
    }

    // Every write into the data folder before the swap is covered by a sync of the file
    // system after it, or by an fsync of the file itself, before the swap.
    std::optional<std::size_t> lastSyncfs;
    for (std::size_t i = 0; i < *swap; ++i)
        if (calls[i].name == "syncfs")
            lastSyncfs = i;
    for (std::size_t i = 0; i < *swap; ++i) {
        const Call& write = calls[i];
        if (!isWrite(write.name) || !write.path.starts_with(data + "/"))
            continue;
        bool synced = lastSyncfs && *lastSyncfs > i;
        for (std::size_t j = i + 1; j < *swap && !synced; ++j)
            synced = (calls[j].name == "fsync" || calls[j].name == "fdatasync") &&
                     calls[j].path == write.path;
        EXPECT_TRUE(synced) << "not on the disk before the swap: " << write.line;
    }
    // The data folder itself is synced after the swap, so that both renames survive.
    std::optional<std::size_t> folderSynced;
    for (std::size_t i = *swap + 1; i < calls.size() && !folderSynced; ++i)
        if (calls[i].name == "fsync" && calls[i].path == data)
            folderSynced = i;
    EXPECT_TRUE(folderSynced) << "the data folder is not synced after the swap";

    // The mark of an unsettled swap is on the disk, name and all, before the live folder is
    // first renamed, and goes only once the swap is.
    const std::string mark = data + "/unsettled";
    const auto named = [&](const Call& c, const std::string& path) {
        return c.line.find("\"" + path + "\"") != std::string::npos;
    };
    std::optional<std::size_t> marked, firstMove, unmarked;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name.starts_with("rename") && named(calls[i], mark + ".tmp") &&
            named(calls[i], mark))
            marked = i;
        if (!firstMove && calls[i].name.starts_with("rename") && named(calls[i], live))
            firstMove = i;
        if (calls[i].name.starts_with("unlink") && named(calls[i], mark))
            unmarked = i;
    }
    ASSERT_TRUE(marked && firstMove) << "the mark was not written before the swap";
    EXPECT_LT(*marked, *firstMove);
    bool markSynced = false, markFolderSynced = false;
    for (std::size_t i = 0; i < *marked; ++i)
        markSynced = markSynced || (calls[i].name == "fsync" && calls[i].path == mark + ".tmp");
    for (std::size_t i = *marked + 1; i < *firstMove; ++i)
        markFolderSynced = markFolderSynced || (calls[i].name == "fsync" && calls[i].path == data);
    EXPECT_TRUE(markSynced && markFolderSynced) << "the mark is not on the disk before the swap";
    ASSERT_TRUE(unmarked) << "the mark stayed after a swap that settled";
    EXPECT_GT(*unmarked, folderSynced.value_or(calls.size()))
        << "the mark went before the swap was on the disk";
    EXPECT_FALSE(fs::exists(dir / "unsettled"));

    // The digest record: its temporary file is synced before it takes the name, and the
    // folder after.
    std::optional<std::size_t> recordRename;
    for (std::size_t i = *swap; i < calls.size(); ++i)
        if (calls[i].name.starts_with("rename") &&
            calls[i].line.find("\"" + data + "/digests\"") != std::string::npos)
            recordRename = i;
    ASSERT_TRUE(recordRename) << "the digest record was not written";
    bool recordSynced = false;
    for (std::size_t i = *swap; i < *recordRename && !recordSynced; ++i)
        recordSynced = calls[i].name == "fsync" && calls[i].path == data + "/digests.tmp";
    EXPECT_TRUE(recordSynced) << "digests.tmp is renamed before it is on the disk";
    bool recordFolderSynced = false;
    for (std::size_t i = *recordRename + 1; i < calls.size() && !recordFolderSynced; ++i)
        recordFolderSynced = calls[i].name == "fsync" && calls[i].path == data;
    EXPECT_TRUE(recordFolderSynced) << "the data folder is not synced after the digest record";
}

} // namespace
} // namespace vantorix::test
