// Which game files the launcher will take: the manifest path of a file, and the rule that
// decides whether the launcher accepts it. The rule is the launcher's own entry check, so the
// publisher and the launcher can never disagree on a name; the build's copy of the shipped game
// walks the folder with the same rules (scan.hpp), so neither can the build.
#pragma once

#include <string>
#include <string_view>

namespace vantorix::publish {

// "a/b.png" (relative to the game folder, "/" between names) -> "/a/b.png".
std::string manifestPath(std::string_view relative);

// Whether a file or folder of this name is skipped rather than refused: a name beginning with
// "." is an editor's or a version control's (.DS_Store, .git, .gitattributes), never a game
// file, and the launcher would refuse it. Every other name the launcher refuses is an error.
bool skippedName(std::string_view name);

// Whether the launcher accepts a manifest listing this path.
bool launcherAccepts(std::string_view manifestPath);

// The shortest leading part of `relative` that makes the launcher refuse it: a folder, written
// with a trailing "/", when no file below that folder could ever be accepted (".git/",
// "my music/"); else the whole path when the file's own name is the problem; empty when the
// launcher accepts the file. Lets a refusal name one folder instead of every file in it.
std::string refusedPart(std::string_view relative);

// A name fit for one line of a message: control characters, and any byte of a name that is
// not UTF-8, written as \xNN; quotes and backslashes escaped; the whole in double quotes.
std::string displayName(std::string_view name);

} // namespace vantorix::publish
