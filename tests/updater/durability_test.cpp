// The order of an update's system calls, as strace sees them: every file written for the
// update reaches the disk before the rename that makes "game.new" live, and the rename itself
// does right after. A power cut may keep a rename whose data never got there; this is what
// keeps the live folder whole then. And a power cut simulated from the same traces: what no
// sync covered is taken away, and the next start must still serve one whole version.
#include "helpers.hpp"
#include "nginx.hpp"
#include "temp_folder.hpp"
#include "update_helpers.hpp"
#include "updater/settle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <iostream>
#include <set>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using updater::Updater;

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

// The arguments of a traced call, split at the commas between them ("a", 5</x>, "b").
std::vector<std::string> argumentsOf(const std::string& line) {
    const auto open = line.find('(');
    const auto close = line.rfind(") = ");
    std::vector<std::string> arguments;
    if (open == std::string::npos || close == std::string::npos || close < open)
        return arguments;
    const std::string inside = line.substr(open + 1, close - open - 1);
    for (std::size_t at = 0; at <= inside.size();) {
        const auto comma = inside.find(", ", at);
        arguments.push_back(
            inside.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 2;
    }
    return arguments;
}

std::string quoted(const std::string& argument) {
    if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
        return argument.substr(1, argument.size() - 2);
    return "";
}

// The path a descriptor argument names: "5</data/downloads>" or "AT_FDCWD</cwd>".
std::string descriptorPath(const std::string& argument) {
    const auto open = argument.find('<');
    if (open == std::string::npos || argument.back() != '>')
        return "";
    return argument.substr(open + 1, argument.size() - open - 2);
}

// The path that a (descriptor, name) pair of a *at call names.
std::string atPath(const std::string& folder, const std::string& name) {
    if (name.empty())
        return descriptorPath(folder);
    if (name.front() == '/')
        return name;
    return descriptorPath(folder) + "/" + name;
}

// The files whose last bytes written had not reached the disk when the trace ends: written, and
// neither fsynced since nor covered by a syncfs, followed through every rename and link since.
std::set<std::string> unsyncedAtTheEnd(const std::vector<Call>& calls) {
    std::set<std::string> dirty;
    const auto moved = [&](const std::string& from, const std::string& to) {
        std::set<std::string> next;
        for (const auto& path : dirty)
            if (path == from)
                next.insert(to);
            else if (path.starts_with(from + "/"))
                next.insert(to + path.substr(from.size()));
            else
                next.insert(path);
        dirty = std::move(next);
    };
    for (const Call& call : calls) {
        const auto arguments = argumentsOf(call.line);
        if (isWrite(call.name)) {
            dirty.insert(call.path);
        } else if (call.name == "fsync" || call.name == "fdatasync") {
            dirty.erase(call.path);
        } else if (call.name == "syncfs") {
            dirty.clear();
        } else if (call.name == "rename" && arguments.size() >= 2) {
            moved(quoted(arguments[0]), quoted(arguments[1]));
        } else if (call.name.starts_with("renameat") && arguments.size() >= 4) {
            moved(atPath(arguments[0], quoted(arguments[1])),
                  atPath(arguments[2], quoted(arguments[3])));
        } else if (call.name == "link" && arguments.size() >= 2) {
            if (dirty.contains(quoted(arguments[0])))
                dirty.insert(quoted(arguments[1]));
        } else if (call.name == "linkat" && arguments.size() >= 4) {
            if (dirty.contains(atPath(arguments[0], quoted(arguments[1]))))
                dirty.insert(atPath(arguments[2], quoted(arguments[3])));
        } else if (call.name == "unlink" && !arguments.empty()) {
            dirty.erase(quoted(arguments[0]));
        } else if (call.name == "unlinkat" && arguments.size() >= 2) {
            dirty.erase(atPath(arguments[0], quoted(arguments[1])));
        }
    }
    return dirty;
}

// A power cut, simulated. The update runs under strace and dies before its k-th file operation,
// for every k. Then the disk loses what it was never asked to keep: every file with bytes that
// no fsync of it, nor a syncfs, covered before that moment is emptied (odd k) or filled with
// zeros to its length (even k: a check of sizes cannot tell), wherever renames and links have
// taken it since. Names are taken to survive. The next start, with its safety net, must then
// serve one whole version, the previous one or the next, and the update after it must go live.
TEST(PowerCut, AfterACutAtAnyFileOperationTheNextStartServesOneWholeVersion) {
    if (runProgram({"strace", "-qq", "-o", "/dev/null", "true"}) != 0)
        GTEST_SKIP() << "strace cannot trace a process here";
    TempFolder root;
    Nginx nginx;
    const fs::path bundled = root.path() / "bundled"; // absent: every file counts as changed
    const fs::path dir = root.path() / "data";
    const fs::path exe = root.path() / "vantorix";
    writeFile(exe, "the launcher");
    const auto fm = std::make_shared<platform::FileManager>();

    Tree v1, v2;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "assets/f" + std::to_string(i) + ".bin";
        v1[name] = std::string(3000 + 100 * i, static_cast<char>('a' + i));
        v2[name] = i % 2 ? v1[name] + "2" : v1[name];
    }
    v1["index.html"] = "<p>1</p>";
    v2["index.html"] = "<p>2</p>";
    v2["data/pack.bin"] = std::string(200 * 1024, 'P');
    plant(nginx.root() / "v1", v1);
    plant(nginx.root() / "v2", v2);
    const auto manifest1 = manifestOf("1", v1);
    const auto manifest2 = manifestOf("2", v2);
    const std::string document1 = manifestDocument("1", manifest1.files);
    const std::string document2 = manifestDocument("2", manifest2.files);
    const fs::path manifestFile = root.path() / "version.json";
    writeFile(manifestFile, document2);

    // Version 1, installed by a real update; each try starts from a copy of it.
    const fs::path previousDir = root.path() / "previous";
    {
        const Updater first(bundled, previousDir, nginx.origin() + "/v1", fm, exe);
        ASSERT_TRUE(first.apply(release::Release(manifest1, document1, std::nullopt),
                                *first.changed(manifest1), {}));
    }
    const Tree previous = treeOf(previousDir / "game");
    Tree next = v2;
    next[".version"] = "2";
    next[".bundle"] = stampOf(exe);
    next[".manifest"] = document2;

    const fs::path trace = root.path() / "trace";
    std::map<std::string, int> outcomes;
    std::size_t torn = 0;
    for (long k = 1;; ++k) {
        const std::string point = "cut before operation " + std::to_string(k);
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy(previousDir / "game", dir / "game", fs::copy_options::recursive);
        const int status = runProgram(
            {"strace", "-f", "-y", "-qq", "-s", "256", "-o", trace.string(), "-e",
             "trace=openat,write,pwrite64,writev,copy_file_range,sendfile,ftruncate,fallocate,"
             "rename,renameat,renameat2,link,linkat,unlink,unlinkat,fsync,fdatasync,syncfs",
             VANTORIX_APPLY_CHILD, bundled.string(), dir.string(), nginx.origin() + "/v2",
             manifestFile.string(), exe.string(), std::to_string(k)});
        // What the disk lost.
        for (const auto& path : unsyncedAtTheEnd(traceOf(trace))) {
            std::error_code error;
            if (!fs::is_regular_file(path, error))
                continue;
            const auto size = fs::file_size(path, error);
            writeFile(path, k % 2 ? std::string() : std::string(size, '\0'));
            ++torn;
        }

        // The next start.
        const Updater next2(bundled, dir, nginx.origin() + "/v2", fm, exe);
        if (next2.prepare())
            (void)updater::settle(next2, {});
        const auto found = snapshot(dir / "game");
        const char* outcome = !found               ? "absent"
                              : *found == previous ? "previous"
                              : *found == next     ? "next"
                                                   : "BROKEN";
        ++outcomes[outcome];
        EXPECT_TRUE(found == previous || found == next) << point << ": " << describe(found);

        // And the update after it goes live whole, whatever the cut left in the store.
        const auto changed = next2.changed(manifest2);
        ASSERT_TRUE(changed) << point;
        const auto updated =
            next2.apply(release::Release(manifest2, document2, std::nullopt), *changed, {});
        ASSERT_TRUE(updated) << point << ", then updated: " << updated.error().description;
        EXPECT_EQ(snapshot(dir / "game"), next) << point << ", then updated";

        if (status == 0) {
            EXPECT_GT(k, 10) << "the update ran to its end too soon";
            break;
        }
        ASSERT_LT(k, 1000) << "the update never ends";
    }
    std::cout << "[power cut] files losing their bytes: " << torn << "; next starts found";
    for (const auto& [outcome, count] : outcomes)
        std::cout << " " << outcome << " " << count;
    std::cout << "\n";
    // Bytes were lost at some cuts, or the test tested nothing.
    EXPECT_GT(torn, 0u);
}

} // namespace
} // namespace vantorix::test
