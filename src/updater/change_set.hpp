// What change detection found, for the steps after it: every manifest path whose served file
// does not have the manifest's digest, with what was learnt of the file served now, so that
// planning never looks at the disk again for it.
#pragma once

#include "platform/file_identity.hpp"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorix::updater {

struct ChangedFile {
    std::string path; // the manifest path
    // The file served now under that path: the live folder's when anything exists there under
    // the name, else the shipped copy's. Empty when nothing is known of it.
    std::string current;
    std::optional<platform::FileIdentity> identity = {}; // when `current` is a regular file
    std::optional<std::string> digest = {};              // its content's, when read or on record
};

// A file on this computer that holds a content the release wants, as change detection found it.
struct HeldFile {
    std::string file;
    platform::FileIdentity identity;
};

struct ChangeSet {
    ChangeSet() = default;
    // Paths alone, ascending, with nothing known of their current content: each is fetched
    // whole.
    ChangeSet(std::vector<std::string> paths);
    ChangeSet(std::initializer_list<std::string> paths)
        : ChangeSet(std::vector<std::string>(paths)) {}

    std::vector<ChangedFile> files; // ascending by path
    // By digest, files in the live folder or the shipped copy whose content a changed path
    // wants: another path's, or one the release leaves out (a file that moved, or two that
    // swapped). The path takes a link of it, while it still has that identity, instead of a
    // download.
    std::map<std::string, HeldFile, std::less<>> held;

    // The paths, in order.
    std::vector<std::string> paths() const;
    std::size_t size() const { return files.size(); }
    bool empty() const { return files.empty(); }
};

} // namespace vantorix::updater
