// The program that bench/manifest drives.
//   vantorix-manifest-bench generate FILE MiB
//       writes a manifest of about MiB mebibytes: paths as a large game has them
//       ("/assets/123/asset12345.bin"), pseudo-random lower-case digests.
//   vantorix-manifest-bench check SOURCE
//       the launcher's manifest check of SOURCE + "/version.json", with no live folder.
//   vantorix-manifest-bench dom FILE
//       the plain way, for comparison: the whole file read into memory and parsed into
//       nlohmann::json's document tree.
// Both of the latter print "bytes=<document> files=<entries> base_kb=<resident set before>
// hwm_kb=<peak resident set>".
#include "noise.hpp"
#include "platform/file_manager.hpp"
#include "updater/updater.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return std::stol(line.substr(std::string_view(field).size()));
    return -1;
}

int generate(const fs::path& file, std::size_t mebibytes) {
    static constexpr char hex[] = "0123456789abcdef";
    Noise noise;
    std::ofstream out(file, std::ios::binary);
    out << R"({"version":"bench","files":{)";
    std::size_t written = 0;
    for (std::size_t i = 0; written < (mebibytes << 20) - 200; ++i) {
        std::string entry = (i ? "," : "") + std::string("\"/assets/") + std::to_string(i / 100) +
                            "/asset" + std::to_string(i) + ".bin\":\"";
        for (int d = 0; d < 64; ++d)
            entry += hex[noise.next() % 16];
        entry += '"';
        out << entry;
        written += entry.size();
    }
    out << "}}";
    return out ? 0 : (std::cerr << "cannot write " << file << "\n", 1);
}

void report(std::size_t bytes, std::size_t files, long baseKb) {
    std::cout << "bytes=" << bytes << " files=" << files << " base_kb=" << baseKb
              << " hwm_kb=" << statusKb("VmHWM:") << "\n";
}

int check(const std::string& source) {
    const long baseKb = statusKb("VmRSS:");
    const fs::path nowhere = fs::temp_directory_path() / "vantorix-manifest-bench-no-data";
    const vantorix::updater::Updater updater(
        nowhere / "game", nowhere, source,
        std::make_shared<const vantorix::platform::FileManager>());
    const auto outcome = updater.check();
    if (!outcome || !*outcome)
        return std::cerr << "no manifest: "
                         << (outcome ? "up to date" : outcome.error().description) << "\n",
               1;
    // The document's size, as nginx serves it, is what the script measured; here only the
    // entries are known.
    report(0, (*outcome)->manifest.files.size(), baseKb);
    return 0;
}

int dom(const fs::path& file) {
    const long baseKb = statusKb("VmRSS:");
    std::ifstream in(file, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string document = whole.str();
    const auto tree = nlohmann::json::parse(document);
    report(document.size(), tree.at("files").size(), baseKb);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "generate")
        return generate(args[1], std::stoul(args[2]));
    if (args.size() == 2 && args[0] == "check")
        return check(args[1]);
    if (args.size() == 2 && args[0] == "dom")
        return dom(args[1]);
    std::cerr << "usage: vantorix-manifest-bench generate FILE MiB | check SOURCE | dom FILE\n";
    return 2;
}
