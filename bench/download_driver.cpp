// The program that bench/download and bench/network drive.
//   vantorix-download-bench generate FOLDER MANIFEST [SET]
//       writes files with pseudo-random contents under FOLDER, and the manifest document for
//       them (version "bench") to MANIFEST. SET: "mixed" (the default), 200 files of 256 KiB
//       and 4 of 32 MiB; "small", 2,000 files of 2 to 20 KiB; "medium", 200 files of 256 KiB;
//       "large", 4 files of 64 MiB.
//       "gib": 16 files of 64 MiB.
//   vantorix-download-bench apply SOURCE MANIFEST DATA [SYNC]
//       installs that manifest from SOURCE into the data folder DATA, with no shipped copy and
//       no live folder, so that every file is downloaded. Prints "files=<n> hwm_kb=<peak
//       resident set>"; exits 1 when the update fails. SYNC says how the new folder reaches the
//       disk before the swap, for bench/durability: "syncfs" (the default, as the launcher
//       does), "each" (an fsync of every file and folder in it instead) or "none" (nothing
//       synced, the folder syncs after the swap skipped too).
//   vantorix-download-bench update SOURCE DATA [CA_FILE]
//       runs an update as the launcher does: the check of SOURCE/version.json, the files that
//       differ, and apply, over the same shared connections; CA_FILE is trusted besides the
//       system's certificates. Prints "files=<n> apply_ms=<time apply took> hwm_kb=<peak
//       resident set>"; exits 1 when no update is found or it fails.
//   vantorix-download-bench port
//       prints a TCP port on 127.0.0.1 that nothing listens on at the moment.
#include "noise.hpp"
#include "process.hpp"
#include "platform/file_manager.hpp"
#include "platform/unique_fd.hpp"
#include "release/digest.hpp"
#include "release/paths.hpp"
#include "release/manifest.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vantorix::platform::FileManager;
using vantorix::updater::Updater;
namespace release = vantorix::release;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

int generateFiles(const fs::path& folder, const fs::path& manifestFile, const std::string& set) {
    const FileManager fm;
    Noise noise;
    nlohmann::json files = nlohmann::json::object();
    const auto add = [&](const std::string& path, std::size_t size) {
        std::vector<std::byte> bytes(size);
        noise.fill(bytes);
        const fs::path file = release::locate(folder, path);
        if (!fm.createFolder(file.parent_path()) || !fm.write(file, bytes))
            return false;
        files[path] = release::sha256(bytes);
        return true;
    };
    if (set != "mixed" && set != "small" && set != "medium" && set != "large" && set != "gib")
        return std::cerr << "no such set of files: " << set << "\n", 2;
    if (set == "small")
        for (int i = 0; i < 2000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/small/%02d/%04d.js", i / 100, i);
            // Spread evenly over 2 to 20 KiB, 22.5 MB in all.
            if (!add(name, 2 * KiB + (noise.next() % (18 * KiB + 1))))
                return std::cerr << "cannot write " << name << "\n", 1;
        }
    if (set == "mixed" || set == "medium")
        for (int i = 0; i < 200; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/assets/%03d.bin", i);
            if (!add(name, 256 * KiB))
                return std::cerr << "cannot write " << name << "\n", 1;
        }
    if (set == "gib")
        for (int i = 0; i < 16; ++i)
            if (!add("/data/pack" + std::to_string(i) + ".pck", 64 * MiB))
                return std::cerr << "cannot write pack " << i << "\n", 1;
    if (set == "mixed" || set == "large")
        for (int i = 0; i < 4; ++i) {
            const std::string name = "/data/pack" + std::to_string(i) + ".pck";
            if (!add(name, (set == "large" ? 64 : 32) * MiB))
                return std::cerr << "cannot write " << name << "\n", 1;
        }
    std::ofstream(manifestFile) << nlohmann::json{{"version", "bench"}, {"files", files}}.dump();
    return 0;
}

// The launcher's file manager with another way of putting a new folder on the disk.
class SyncChoice final : public FileManager {
  public:
    enum class Mode { syncfs, each, none };
    explicit SyncChoice(Mode mode) : mode_(mode) {}

    std::expected<void, vantorix::platform::Error>
    syncFileSystem(const fs::path& path) const override {
        if (mode_ == Mode::syncfs)
            return FileManager::syncFileSystem(path);
        if (mode_ == Mode::none)
            return {};
        // Every file and folder of the tree, one fsync each: what syncfs stands in for.
        std::error_code error;
        for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
             it.increment(error))
            if (auto synced = syncOne(it->path()); !synced)
                return synced;
        return syncOne(path);
    }
    // The records and the mark of the swap: without syncs, a plain write and rename.
    std::expected<void, vantorix::platform::Error> replace(const fs::path& path,
                                                           Bytes bytes) const override {
        if (mode_ != Mode::none)
            return FileManager::replace(path, bytes);
        const fs::path temporary = path.native() + ".tmp";
        if (auto written = write(temporary, bytes); !written)
            return written;
        return move(temporary, path);
    }
    std::expected<void, vantorix::platform::Error>
    syncFolder(const fs::path& folder) const override {
        if (mode_ == Mode::none)
            return {};
        return FileManager::syncFolder(folder);
    }

  private:
    static std::expected<void, vantorix::platform::Error> syncOne(const fs::path& path) {
        const vantorix::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0)
            return std::unexpected(vantorix::platform::fileError(path, errno));
        return {};
    }

    Mode mode_;
};

int apply(const std::string& source, const fs::path& manifestFile, const fs::path& data,
          const std::string& sync) {
    std::ifstream in(manifestFile, std::ios::binary);
    std::stringstream document;
    document << in.rdbuf();
    const auto manifest = vantorix::release::parseManifest(document.str());
    if (!manifest)
        return std::cerr << "not a manifest: " << manifestFile << "\n", 1;

    SyncChoice::Mode mode = SyncChoice::Mode::syncfs;
    if (sync == "each")
        mode = SyncChoice::Mode::each;
    else if (sync == "none")
        mode = SyncChoice::Mode::none;
    else if (sync != "syncfs")
        return std::cerr << "no such way to sync: " << sync << "\n", 2;
    const Updater updater(data / "no-shipped-copy", data, source,
                          std::make_shared<const SyncChoice>(mode));
    const auto changed = *updater.changed(*manifest);
    const auto result = updater.apply(*manifest, changed, {});
    if (!result)
        return std::cerr << "update failed: " << result.error().description << "\n", 1;
    std::cout << "files=" << changed.size() << " hwm_kb=" << peakResidentKb() << "\n";
    return 0;
}

int runUpdate(const std::string& source, const fs::path& data, const fs::path& caFile) {
    using Clock = std::chrono::steady_clock;
    vantorix::net::TransferLimits limits;
    limits.alsoTrusted = caFile;
    const Updater updater(data / "no-shipped-copy", data, source,
                          std::make_shared<const FileManager>(),
                          vantorix::platform::runningExecutable(), limits);
    auto found = updater.check();
    if (!found)
        return std::cerr << "no manifest: " << found.error().description << "\n", 1;
    if (!*found)
        return std::cerr << "no update: the version is already installed\n", 1;
    const auto changed = *updater.changed((*found)->manifest);
    const auto start = Clock::now();
    const auto result = updater.apply(**found, changed, {});
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start);
    if (!result)
        return std::cerr << "update failed: " << result.error().description << "\n", 1;
    std::cout << "files=" << changed.size() << " apply_ms=" << took.count()
              << " hwm_kb=" << peakResidentKb() << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "generate")
        return generateFiles(args[1], args[2], args.size() == 4 ? args[3] : "mixed");
    if ((args.size() == 3 || args.size() == 4) && args[0] == "update")
        return runUpdate(args[1], args[2], args.size() == 4 ? args[3] : "");
    if ((args.size() == 4 || args.size() == 5) && args[0] == "apply")
        return apply(args[1], args[2], args[3], args.size() == 5 ? args[4] : "syncfs");
    if (args.size() == 1 && args[0] == "port")
        return printFreePort();
    std::cerr << "usage: vantorix-download-bench generate FOLDER MANIFEST [SET] | apply SOURCE "
                 "MANIFEST DATA [SYNC] | update SOURCE DATA [CA_FILE] | port\n";
    return 2;
}
