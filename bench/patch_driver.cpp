// The program that bench/patch drives.
//   vantorix-patch-bench generate FOLDER SIZE_MIB
//       writes two versions of a small game with a data pack of SIZE_MIB MiB of pseudo-random
//       bytes: FOLDER/v1, and FOLDER/v2 whose pack has 1 % of its bytes changed, in runs of
//       4 KiB at scattered places, and whose index.html differs. Prints "changed_bytes=<n>".
//   vantorix-patch-bench update SOURCE DATA
//       what the launcher's update thread does from its start to "now on": the check against
//       SOURCE, change detection and the update, into the data folder DATA (no shipped copy).
//       Prints "files=<n> hwm_kb=<peak resident set while the update was applied>
//       detected_ms=<check and change detection> applied_ms=<the update>"; exits 1
//       when there is no update or it fails.
//   vantorix-patch-bench port
//       prints a TCP port on 127.0.0.1 that nothing listens on at the moment.
#include "noise.hpp"
#include "process.hpp"
#include "platform/file_manager.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vantorix::platform::FileManager;
using vantorix::updater::Updater;

bool writeAll(const fs::path& file, const std::vector<std::byte>& bytes) {
    const FileManager fm;
    return fm.createFolder(file.parent_path()) && fm.write(file, bytes);
}

int generate(const fs::path& folder, std::size_t mib) {
    std::vector<std::byte> pack(mib << 20);
    Noise noise;
    noise.fill(pack);
    const auto page = [](const char* text) {
        const std::string_view view(text);
        return std::vector<std::byte>(reinterpret_cast<const std::byte*>(view.data()),
                                      reinterpret_cast<const std::byte*>(view.data()) +
                                          view.size());
    };
    if (!writeAll(folder / "v1/data/pack.bin", pack) ||
        !writeAll(folder / "v1/index.html", page("<p>version 1</p>\n")))
        return std::cerr << "cannot write version 1\n", 1;
    // 1 % of the bytes, in runs of 4 KiB at places spread over the whole pack.
    const std::size_t run = 4096;
    const std::size_t runs = pack.size() / 100 / run;
    std::vector<std::byte> fresh(run);
    std::size_t changed = 0;
    Noise places{0x2545F4914F6CDD1Dull};
    for (std::size_t i = 0; i < runs; ++i) {
        const std::size_t at = places.next() % (pack.size() - run);
        noise.fill(fresh);
        for (std::size_t k = 0; k < run; ++k)
            changed += pack[at + k] != fresh[k];
        std::copy(fresh.begin(), fresh.end(), pack.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (!writeAll(folder / "v2/data/pack.bin", pack) ||
        !writeAll(folder / "v2/index.html", page("<p>version 2</p>\n")))
        return std::cerr << "cannot write version 2\n", 1;
    std::cout << "changed_bytes=" << changed << "\n";
    return 0;
}

int update(const std::string& source, const fs::path& data) {
    const Updater updater(data / "no-shipped-copy", data, source,
                          std::make_shared<const FileManager>());
    const auto started = std::chrono::steady_clock::now();
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
            .count();
    };
    const auto checked = updater.check();
    if (!checked || !*checked)
        return std::cerr << "no update: " << (checked ? "none due" : checked.error().description)
                         << "\n",
               1;
    const auto& manifest = **checked;
    const auto changed = *updater.changed(manifest.manifest);
    const auto detected = since();
    // The high-water mark from here on: the update itself.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto result = updater.apply(manifest, changed, {});
    if (!result)
        return std::cerr << "update failed: " << result.error().description << "\n", 1;
    std::cout << "files=" << changed.size() << " hwm_kb=" << peakResidentKb()
              << " detected_ms=" << detected << " applied_ms=" << since() - detected << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "generate")
        return generate(args[1], std::stoul(args[2]));
    if (args.size() == 3 && args[0] == "update")
        return update(args[1], args[2]);
    if (args.size() == 1 && args[0] == "port")
        return printFreePort();
    std::cerr << "usage: vantorix-patch-bench generate FOLDER SIZE_MIB | update SOURCE DATA | "
                 "port\n";
    return 2;
}
