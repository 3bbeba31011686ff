// A publish into a folder, as strace sees it: every game file is on the disk before the
// signature, the signature before version.json, and version.json before the run ends. A web
// host that loses power mid-publish then serves the old release or the new one, never a
// version.json ahead of its files.
#include "run.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;

struct Call {
    std::string name;
    std::string path; // of its first descriptor, or its first path argument
    std::string line;
};

std::vector<Call> traceOf(const fs::path& file) {
    static const std::regex call(
        R"re(^\d+\s+(\w+)\((?:-?\d+<([^>]*)>|AT_FDCWD(?:<[^>]*>)?, "([^"]*)"|"([^"]*)"))re");
    std::vector<Call> calls;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.find("= -1") != std::string::npos || !std::regex_search(line, m, call))
            continue;
        calls.push_back({m[1].str(),
                         m[2].matched   ? m[2].str()
                         : m[3].matched ? m[3].str()
                                        : m[4].str(),
                         line});
    }
    return calls;
}

// The index of the rename that gives `name` its place, if any.
std::optional<std::size_t> renameTo(const std::vector<Call>& calls, const std::string& name) {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name.starts_with("rename") &&
            calls[i].line.find(", \"" + name + "\"") != std::string::npos)
            return i;
    return std::nullopt;
}

TEST(PublishDurability, FilesThenSignatureThenVersionJsonEachOnTheDiskBeforeTheNext) {
    if (runProgram("/usr/bin/strace", {"-qq", "-o", "/dev/null", "true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace a process here";
    TempFolder root;
    const fs::path game = root.path() / "game";
    const fs::path out = root.path() / "out";
    fs::create_directories(game / "assets");
    for (int i = 0; i < 5; ++i)
        std::ofstream(game / "assets" / ("f" + std::to_string(i) + ".bin"))
            << std::string(3000 + i, 'a' + i);
    std::ofstream(game / "index.html") << "<p>1</p>";
    const Ran key = runPublish({"--new-key", (root.path() / "keys").string()});
    ASSERT_EQ(key.status, 0) << key.err;

    const fs::path trace = root.path() / "trace";
    const Ran ran = runProgram(
        "/usr/bin/strace",
        {"-f", "-y", "-qq", "-s", "0", "-o", trace.string(), "-e",
         "trace=openat,write,pwrite64,writev,copy_file_range,sendfile,rename,renameat,"
         "renameat2,fsync,fdatasync,syncfs",
         VANTORIX_PUBLISH, "--version", "1", "--sign",
         (root.path() / "keys" / "private-key.pem").string(), game.string(), out.string()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto calls = traceOf(trace);

    const std::string folder = fs::canonical(out).string();
    const auto signature = renameTo(calls, folder + "/version.json.sig");
    const auto manifest = renameTo(calls, folder + "/version.json");
    ASSERT_TRUE(signature && manifest) << "version.json.sig and version.json were not renamed";
    EXPECT_LT(*signature, *manifest);

    // Every file written before the signature takes its name is on the disk by then: a sync
    // of the file system after its write, or an fsync of the file itself.
    const auto syncedBetween = [&](const std::string& path, std::size_t from, std::size_t to) {
        for (std::size_t i = from + 1; i < to; ++i)
            if (calls[i].name == "syncfs" ||
                ((calls[i].name == "fsync" || calls[i].name == "fdatasync") &&
                 calls[i].path == path))
                return true;
        return false;
    };
    for (std::size_t i = 0; i < *signature; ++i) {
        const Call& write = calls[i];
        if ((write.name == "write" || write.name == "pwrite64" || write.name == "writev" ||
             write.name == "copy_file_range" || write.name == "sendfile") &&
            write.path.starts_with(folder + "/"))
            EXPECT_TRUE(syncedBetween(write.path, i, *signature))
                << "not on the disk before the signature: " << write.line;
    }
    // The signature and version.json each reach the disk before their rename, and the
    // folder after it.
    static const std::regex from(R"re(rename\w*\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)")re");
    for (const std::size_t renamed : {*signature, *manifest}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(calls[renamed].line, m, from)) << calls[renamed].line;
        bool synced = false;
        for (std::size_t i = 0; i < renamed && !synced; ++i)
            synced = (calls[i].name == "fsync" || calls[i].name == "fdatasync") &&
                     calls[i].path == m[1].str();
        EXPECT_TRUE(synced) << "renamed before it is on the disk: " << calls[renamed].line;
        bool folderSynced = false;
        for (std::size_t i = renamed + 1; i < calls.size() && !folderSynced; ++i)
            folderSynced = calls[i].name == "fsync" && calls[i].path == folder;
        EXPECT_TRUE(folderSynced) << "the folder is not synced after " << calls[renamed].line;
    }
}

} // namespace
} // namespace vantorix::test
