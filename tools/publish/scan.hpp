// The walk over the game folder: the files to publish, and those the launcher could not take.
#pragma once

#include "publish/error.hpp"
#include "publish/exclusions.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vantorix::publish {

struct GameFile {
    std::string relative;         // "a/b.png"
    std::filesystem::path source; // where it was found, for messages (maybe a link inside)
    std::uint64_t size = 0;
    // Where its bytes are read: the absolute path, without a symbolic link anywhere on it, of
    // the file the walk judged (a link's target for a link). Read it with openGameFile.
    std::filesystem::path content = {};
};

struct Refusal {
    enum class Reason {
        name,          // the launcher refuses the name, or the name of a folder above it
        linkOutside,   // a symbolic link that leads out of the game folder
        linkToFolder,  // a symbolic link to a folder: not followed
        danglingLink,  // a symbolic link that leads to nothing
        notAFile,      // a pipe, socket or device
        manifestClash, // "version.json" or "version.json.sig" at the top, where the
                       // manifest and its signature go
    };
    std::string subject; // the file, or a folder with a trailing "/" for a refused folder name
    Reason reason;
    std::size_t files = 1; // how many files under a refused folder name
    std::string target;    // where a link leading out of the folder points
};

struct Scan {
    std::vector<GameFile> files;
    std::vector<Refusal> refusals; // by subject
    // Names that skippedName leaves out, sorted; a folder (not entered) with a trailing "/".
    std::vector<std::string> skipped;
    std::vector<bool> globUsed; // per --exclude glob: did it leave anything out
};

// Walks `gameDir`, leaving out what `exclusions` match and not entering excluded folders.
// Folders carry nothing by themselves: an empty one is simply not seen. An error means the
// folder could not be read.
std::expected<Scan, Error> scanGame(const std::filesystem::path& gameDir,
                                    const Exclusions& exclusions);

// One line telling what is wrong with it, starting with the quoted subject.
std::string describe(const Refusal& refusal);

// One line telling why a skipped name is left out, starting with the quoted name.
std::string describeSkip(const std::string& skipped);

} // namespace vantorix::publish
