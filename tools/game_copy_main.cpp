// vantorix-game-copy: the build's step that copies the studio's game into the build tree, from
// where it is installed as the shipped copy. It walks the folder as vantorix-publish does, with
// the launcher's own name rules, so that the build never ships a file that no update could
// replace: a name beginning with "." is skipped with one line, any other refused name stops the
// build, naming the file. Not installed.
#include "publish/exclusions.hpp"
#include "publish/names.hpp"
#include "publish/scan.hpp"

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantorix::publish;

constexpr const char* kUsage =
    "usage: vantorix-game-copy GAME_DIR OUT_DIR [--exclude GLOB]... [--keep NAME]...\n"
    "  copies the game's files into OUT_DIR and removes every other file there but the kept "
    "ones";

struct Options {
    fs::path gameDir;
    fs::path outDir;
    std::vector<std::string> excludes;
    std::set<std::string> keep; // files in OUT_DIR that other build steps make
};

int usage(const std::string& problem) {
    std::cerr << "vantorix-game-copy: " << problem << "\n" << kUsage << "\n";
    return 2;
}

bool sameFile(const fs::path& source, const fs::path& copy) {
    std::error_code ec;
    const auto size = fs::file_size(copy, ec);
    if (ec || size != fs::file_size(source, ec) || ec)
        return false;
    const auto copied = fs::last_write_time(copy, ec);
    return !ec && copied == fs::last_write_time(source, ec) && !ec;
}

// Copies `source` over `copy` unless it is unchanged since the last copy; keeps the time, so
// the next build can tell.
bool copyFile(const fs::path& source, const fs::path& copy) {
    if (sameFile(source, copy))
        return true;
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    if (!ec)
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::last_write_time(copy, fs::last_write_time(source, ec), ec);
    if (ec)
        std::cerr << "vantorix-game-copy: cannot copy " << source.string() << " to "
                  << copy.string() << ": " << ec.message() << "\n";
    return !ec;
}

// Files of an earlier build whose source is gone would otherwise be installed with the game.
void removeStrays(const fs::path& outDir, const std::set<std::string>& wanted) {
    std::error_code ec;
    std::vector<fs::path> strays;
    for (fs::recursive_directory_iterator it(outDir, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory(ec) &&
            !wanted.contains(fs::relative(it->path(), outDir, ec).generic_string()))
            strays.push_back(it->path());
    for (const fs::path& stray : strays)
        fs::remove(stray, ec);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--exclude" || arg == "--keep") && i + 1 < argc) {
            (arg == "--exclude" ? options.excludes.emplace_back(argv[++i])
                                : *options.keep.insert(argv[++i]).first);
        } else if (arg.starts_with("--")) {
            return usage("unknown option or missing value: " + std::string(arg));
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return usage("needs GAME_DIR and OUT_DIR");
    options.gameDir = positional[0];
    options.outDir = positional[1];

    const auto scan = scanGame(options.gameDir, Exclusions(options.excludes));
    if (!scan) {
        std::cerr << "vantorix-game-copy: cannot read the game folder: "
                  << scan.error().description << "\n";
        return 1;
    }
    for (const std::string& skipped : scan->skipped)
        std::cerr << "game: skipped " << describeSkip(skipped) << "\n";
    // The publisher's walk; what it refuses, the build refuses, except a version.json at the
    // top, which is where the update server's manifest goes but harms no shipped copy.
    std::vector<GameFile> files = scan->files;
    std::size_t refused = 0;
    for (const Refusal& refusal : scan->refusals) {
        if (refusal.reason == Refusal::Reason::manifestClash) {
            files.push_back(GameFile{refusal.subject, options.gameDir / refusal.subject, 0});
            continue;
        }
        std::cerr << "game: error: " << describe(refusal) << "\n";
        ++refused;
    }
    if (refused > 0) {
        std::cerr << "game: error: " << refused << " refused in " << options.gameDir.string()
                  << "; rename or remove them, since no update could ever replace them\n";
        return 1;
    }

    std::set<std::string> wanted = options.keep;
    bool copied = true;
    for (const GameFile& file : files) {
        copied = copyFile(file.source, options.outDir / file.relative) && copied;
        wanted.insert(file.relative);
    }
    removeStrays(options.outDir, wanted);
    return copied ? 0 : 1;
}
