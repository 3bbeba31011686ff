// vantorix-game-copy: the build's step that copies the studio's game into the build tree, from
// where it is installed as the shipped copy. It walks the folder as vantorix-publish does, with
// the launcher's own name rules, so that the build never ships a file that no update could
// replace: a name beginning with "." is skipped with one line, any other refused name stops the
// build, naming the file. Not installed.
#include "publish/exclusions.hpp"
#include "publish/names.hpp"
#include "publish/scan.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantorix::publish;

constexpr const char* kUsage =
    "usage: vantorix-game-copy GAME_DIR OUT_DIR [--exclude GLOB]... [--keep NAME]... "
    "[--list FILE]\n"
    "  copies the game's files into OUT_DIR and removes every other file there but the kept "
    "ones;\n"
    "  FILE gets the shipped files' paths, one a line: the copied ones and the kept game files";

struct Options {
    fs::path gameDir;
    fs::path outDir;
    std::vector<std::string> excludes;
    std::set<std::string> keep; // files in OUT_DIR that other build steps make
    fs::path list;
};

int usage(const std::string& problem) {
    std::cerr << "vantorix-game-copy: " << problem << "\n" << kUsage << "\n";
    return 2;
}

bool sameFile(const fs::path& source, const fs::path& copy) {
    std::error_code ec, sourceError;
    const bool sameSize = fs::file_size(copy, ec) == fs::file_size(source, sourceError);
    if (ec || sourceError || !sameSize)
        return false;
    const bool sameTime = fs::last_write_time(copy, ec) == fs::last_write_time(source, sourceError);
    return !ec && !sourceError && sameTime;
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
    if (!ec) {
        const auto time = fs::last_write_time(source, ec);
        if (!ec)
            fs::last_write_time(copy, time, ec);
    }
    if (ec)
        std::cerr << "vantorix-game-copy: cannot copy " << source.string() << " to "
                  << copy.string() << ": " << ec.message() << "\n";
    return !ec;
}

// Files of an earlier build whose source is gone, and the folders they leave empty, would
// otherwise be installed with the game.
void removeStrays(const fs::path& outDir, const std::set<std::string>& wanted) {
    std::error_code ec;
    std::vector<fs::path> strays, folders;
    for (fs::recursive_directory_iterator it(outDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (it->is_directory(entryError))
            folders.push_back(it->path());
        else if (!wanted.contains(it->path().lexically_relative(outDir).generic_string()))
            strays.push_back(it->path());
    }
    for (const fs::path& stray : strays)
        fs::remove(stray, ec);
    // Deepest first, so that a folder emptied by its children's removal goes too; remove()
    // leaves a folder that still holds anything.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        if (fs::is_empty(*folder, ec))
            fs::remove(*folder, ec);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--exclude" && i + 1 < argc) {
            options.excludes.emplace_back(argv[++i]);
        } else if (arg == "--keep" && i + 1 < argc) {
            options.keep.insert(argv[++i]);
        } else if (arg == "--list" && i + 1 < argc) {
            options.list = argv[++i];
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
        std::cerr << "vantorix-game-copy: cannot read the game folder: " << scan.error().description
                  << "\n";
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
    if (!options.list.empty()) {
        // Kept files under a dot name (the shipped copy's own manifest) are no game files.
        std::ofstream list(options.list, std::ios::trunc);
        for (const std::string& name : wanted)
            if (!skippedName(name))
                list << name << "\n";
        if (!list.flush()) {
            std::cerr << "vantorix-game-copy: cannot write " << options.list.string() << "\n";
            return 1;
        }
    }
    return copied ? 0 : 1;
}
