// The program that bench/hash drives.
//   vantorix-hash-bench generate FOLDER
//       writes a 1 GiB game: three files of 300 MiB and small files of 4-64 KiB filling the
//       rest, with pseudo-random contents.
//   vantorix-hash-bench hash FOLDER DIGESTS
//       runs change detection over FOLDER as the shipped copy (there is no live folder), with
//       a manifest made from DIGESTS, the output of `openssl dgst -sha256 -r` run in FOLDER.
//       Prints "files=<n> changed=<n> hwm_kb=<peak resident set> check_us=<time of the check
//       alone>"; every file must be unchanged. The
//       digest record goes to FOLDER/../no-data, so a second run finds it.
//   vantorix-hash-bench stage DATA DIGESTS
//       DATA/game is a live folder holding the files of DIGESTS: installs an update to a new
//       version in which nothing changed, so that all of it is staged, and prints
//       "staged_ms=<time of the update> grown_kb=<disk space it took>".
#include "noise.hpp"
#include "process.hpp"
#include "platform/file_manager.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vantorix::platform::FileManager;
using vantorix::updater::Updater;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t total = 1024 * MiB;
constexpr std::uint64_t largeSize = 300 * MiB;
constexpr int largeCount = 3;

int generate(const fs::path& folder) {
    const FileManager fm;
    Noise noise;
    std::uint64_t written = 0;
    std::vector<std::byte> bytes(largeSize);
    noise.fill(bytes);
    for (int i = 0; i < largeCount; ++i) {
        bytes[0] = static_cast<std::byte>(i); // each large file differs from the others
        const fs::path file = folder / "data" / ("pack" + std::to_string(i) + ".pck");
        if (!fm.createFolder(file.parent_path()) || !fm.write(file, bytes))
            return std::cerr << "cannot write " << file << "\n", 1;
        written += bytes.size();
    }
    for (int i = 0; written < total; ++i) {
        const std::uint64_t size =
            std::min<std::uint64_t>(4096 + noise.next() % (60 * 1024 + 1), total - written);
        bytes.resize(size);
        noise.fill(bytes);
        const fs::path file =
            folder / "assets" / std::to_string(i / 100) / ("asset" + std::to_string(i) + ".bin");
        if (!fm.createFolder(file.parent_path()) || !fm.write(file, bytes))
            return std::cerr << "cannot write " << file << "\n", 1;
        written += size;
    }
    return 0;
}

int hash(const fs::path& folder, const fs::path& digests) {
    // Lines are "<digest> *./<relative path>".
    Updater::Manifest manifest{"bench", {}};
    std::ifstream in(digests);
    for (std::string line; std::getline(in, line);) {
        const auto star = line.find(" *./");
        if (star == std::string::npos)
            return std::cerr << "unexpected line: " << line << "\n", 1;
        manifest.files.emplace(line.substr(star + 3), line.substr(0, star));
    }
    if (manifest.files.empty())
        return std::cerr << "no digests in " << digests << "\n", 1;

    const Updater updater(folder, folder.parent_path() / "no-data", "",
                          std::make_shared<const FileManager>());
    const auto started = std::chrono::steady_clock::now();
    const auto changed = *updater.changed(manifest);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::cout << "files=" << manifest.files.size() << " changed=" << changed.size()
              << " hwm_kb=" << peakResidentKb() << " check_us="
              << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << "\n";
    return changed.empty() ? 0 : 1;
}

Updater::Manifest manifestOf(const fs::path& digests) {
    // Lines are "<digest> *./<relative path>".
    Updater::Manifest manifest{"bench", {}};
    std::ifstream in(digests);
    for (std::string line; std::getline(in, line);) {
        const auto star = line.find(" *./");
        if (star != std::string::npos)
            manifest.files.emplace(line.substr(star + 3), line.substr(0, star));
    }
    return manifest;
}

std::uint64_t usedKb(const fs::path& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0)
        return 0;
    return (fs.f_blocks - fs.f_bfree) * fs.f_frsize / 1024;
}

int stage(const fs::path& data, const fs::path& digests) {
    auto manifest = manifestOf(digests);
    if (manifest.files.empty())
        return std::cerr << "no digests in " << digests << "\n", 1;
    manifest.version = "staged";
    const Updater updater(data / "bundled", data, "http://127.0.0.1:9",
                          std::make_shared<const FileManager>());
    ::sync();
    const auto before = usedKb(data);
    const auto started = std::chrono::steady_clock::now();
    const auto applied = updater.apply(manifest, {}, {});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!applied)
        return std::cerr << "the update failed: " << applied.error().description << "\n", 1;
    ::sync();
    const auto after = usedKb(data);
    std::cout << "staged_ms=" << std::chrono::duration<double, std::milli>(elapsed).count()
              << " grown_kb=" << (after > before ? after - before : 0) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "generate")
        return generate(args[1]);
    if (args.size() == 3 && args[0] == "hash")
        return hash(args[1], args[2]);
    if (args.size() == 3 && args[0] == "stage")
        return stage(args[1], args[2]);
    std::cerr << "usage: vantorix-hash-bench generate FOLDER | hash FOLDER DIGESTS | stage DATA "
                 "DIGESTS\n";
    return 2;
}
