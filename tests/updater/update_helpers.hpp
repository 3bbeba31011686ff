// Shared pieces of the tests that install updates: folder snapshots, manifests made from file
// contents, the build stamp of a test executable, and a file system that fails on request.
#pragma once

#include "helpers.hpp"
#include "platform/file_manager.hpp"
#include "temp_folder.hpp"
#include "updater/updater.hpp"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace vantorix::test {

// A folder's regular files: path relative to the folder ("js/app.js") -> contents.
using Tree = std::map<std::string, std::string>;

inline Tree treeOf(const std::filesystem::path& folder) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            tree[entry.path().lexically_relative(folder).generic_string()] = readFile(entry.path());
    return tree;
}

// Nothing when the folder does not exist.
inline std::optional<Tree> snapshot(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder))
        return std::nullopt;
    return treeOf(folder);
}

inline void plant(const std::filesystem::path& folder, const Tree& tree) {
    std::filesystem::create_directories(folder);
    for (const auto& [path, contents] : tree)
        writeFile(folder / path, contents);
}

inline std::string describe(const std::optional<Tree>& tree) {
    if (!tree)
        return "(absent)";
    std::string text = "{";
    for (const auto& [path, contents] : *tree)
        text += " " + path + "=\"" + contents.substr(0, 20) + "\"";
    return text + " }";
}

// The manifest whose digests are those of `contents` (relative paths, "/" is put in front).
inline release::Manifest manifestOf(std::string version, const Tree& contents) {
    release::Manifest manifest{std::move(version), {}};
    for (const auto& [path, bytes] : contents)
        manifest.files["/" + path] = digestOf(bytes);
    return manifest;
}

// What the updater writes into ".bundle" for this executable file.
inline std::string stampOf(const std::filesystem::path& executable) {
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0)
        return "";
    return std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec);
}

// `size` bytes in which no shifted or repeated piece matches another, so that a file put
// together from the wrong pieces never passes for the right one.
inline std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// One request in nginx's access log: the path asked for, the status and the bytes of body sent.
struct Logged {
    std::string path;
    int status = 0;
    std::uint64_t bytes = 0;
    bool operator==(const Logged&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Logged& logged) {
    return out << logged.path << " " << logged.status << " " << logged.bytes;
}

// The requests in nginx's log, in the order logged, once at least `count` are there or five
// seconds have passed (nginx logs a request just after sending its answer).
inline std::vector<Logged> loggedRequests(const std::filesystem::path& log, std::size_t count) {
    std::vector<Logged> requests;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        requests.clear();
        std::ifstream in(log);
        // ... "GET /path HTTP/1.1" 206 1234 "-" "-"
        for (std::string line; std::getline(in, line);) {
            const auto start = line.find("\"GET ");
            const auto end = line.find('"', start + 1);
            if (start == std::string::npos || end == std::string::npos)
                continue;
            Logged logged;
            logged.path = line.substr(start + 5, line.find(' ', start + 5) - start - 5);
            std::sscanf(line.c_str() + end + 1, "%d %" SCNu64, &logged.status, &logged.bytes);
            requests.push_back(std::move(logged));
        }
        if (requests.size() >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return requests;
}

// The real file system, except that the chosen operations fail with EIO, as a full or broken
// disk would make them; tests run as root, so permissions cannot. `before` sees every
// operation that changes something, before it runs.
class FailingFiles : public platform::FileManager {
  public:
    enum class Op { remove, createFolder, copy, link, move, write };
    // An operation on `path`: the item removed, created or written, the destination of a
    // copy or a share, the source of a move.
    using Call = std::pair<Op, std::filesystem::path>;

    std::set<Call> failing;
    std::function<void(Op, const std::filesystem::path&)> before;

    std::expected<void, platform::Error> remove(const std::filesystem::path& path) const override {
        return run(Op::remove, path, [&] { return FileManager::remove(path); });
    }
    std::expected<void, platform::Error>
    createFolder(const std::filesystem::path& path) const override {
        return run(Op::createFolder, path, [&] { return FileManager::createFolder(path); });
    }
    std::expected<void, platform::Error> copy(const std::filesystem::path& from,
                                              const std::filesystem::path& to) const override {
        return run(Op::copy, to, [&] { return FileManager::copy(from, to); });
    }
    std::expected<void, platform::Error> link(const std::filesystem::path& from,
                                              const std::filesystem::path& to) const override {
        return run(Op::link, to, [&] { return FileManager::link(from, to); });
    }
    std::expected<void, platform::Error> link(const platform::UniqueFd& source,
                                              const std::filesystem::path& from,
                                              const std::filesystem::path& to) const override {
        return run(Op::link, to, [&] { return FileManager::link(source, from, to); });
    }
    std::expected<void, platform::Error> move(const std::filesystem::path& from,
                                              const std::filesystem::path& to) const override {
        return run(Op::move, from, [&] { return FileManager::move(from, to); });
    }
    std::expected<void, platform::Error> write(const std::filesystem::path& path,
                                               Bytes bytes) const override {
        return run(Op::write, path, [&] { return FileManager::write(path, bytes); });
    }

  private:
    template <typename Real>
    std::expected<void, platform::Error> run(Op op, const std::filesystem::path& path,
                                             Real real) const {
        if (before)
            before(op, path);
        if (failing.contains({op, path}))
            return std::unexpected(platform::fileError(path, EIO));
        return real();
    }
};

} // namespace vantorix::test
