#include "release/paths.hpp"
#include "updater/digest_cache.hpp"
#include "release/digest.hpp"
#include "updater/updater.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace vantorix::updater {
namespace {

// Whether a file may be in the live folder, found by a look at its folder, once per folder.
// The live folder holds only what updates supplied, so most of a game's folders are absent
// from it, and one look at such a folder answers for every file in it: checking a large game
// that nothing changed then costs about one look per file, at the file that is there.
class LiveFolders {
  public:
    explicit LiveFolders(std::filesystem::path live) : live_(std::move(live)) {}

    bool mayHold(std::string_view manifestPath) {
        const auto slash = manifestPath.rfind('/');
        const auto folder = manifestPath.substr(0, slash == std::string_view::npos ? 0 : slash);
        // Files come in the manifest's order, so most share the folder of the one before.
        if (folder == last_)
            return lastMay_;
        last_ = folder;
        const auto known = folders_.find(last_);
        if (known != folders_.end())
            return lastMay_ = known->second;
        struct stat st {};
        bool may = true;
        if (::stat(release::locateText(live_, folder).c_str(), &st) == 0)
            may = S_ISDIR(st.st_mode);
        else if (errno == ENOENT || errno == ENOTDIR)
            may = false;
        // Any other failure leaves the answer to the look at the file itself.
        folders_.emplace(last_, may);
        return lastMay_ = may;
    }

  private:
    const std::filesystem::path live_;
    std::unordered_map<std::string, bool> folders_;
    std::string last_ = "\n"; // no folder's name
    bool lastMay_ = true;
};

// A file that change detection read or found recorded, for the record written after it.
struct Visited {
    std::string file;
    platform::FileIdentity identity;
    const std::string* digest; // the manifest's, for a file found recorded with it
    std::string computed;      // otherwise, what the file hashed to
};

std::string_view digestOf(const Visited& entry) {
    return entry.digest ? std::string_view(*entry.digest) : std::string_view(entry.computed);
}

// Fills `changes.held`: where on this computer the content of a changed path already is. `live`
// and `shipped` are the folders, each with a final "/".
void findHeld(const release::Manifest& manifest, const std::vector<Visited>& visited,
              const DigestCache& known, const std::string& live, const std::string& shipped,
              ChangeSet& changes) {
    std::unordered_set<std::string_view> wanted;
    for (const ChangedFile& file : changes.files)
        if (const auto listed = manifest.files.find(file.path); listed != manifest.files.end())
            wanted.insert(listed->second);
    if (wanted.empty())
        return;
    // Files of the release, just looked at: an unchanged path that shares its content with a
    // changed one, or a changed path whose old content another path now wants.
    for (const Visited& entry : visited)
        if (const auto digest = digestOf(entry); wanted.contains(digest))
            changes.held.try_emplace(std::string(digest), HeldFile{entry.file, entry.identity});
    // Files the release leaves out are known from the record alone, and only while they are
    // still as recorded.
    known.visitHolding(wanted, [&](std::string_view file, const platform::FileIdentity& identity,
                                   std::string_view digest) {
        if (changes.held.contains(digest) || !(file.starts_with(live) || file.starts_with(shipped)))
            return;
        std::string path(file);
        if (platform::probe(path.c_str()).identity == identity)
            changes.held.emplace(std::string(digest), HeldFile{std::move(path), identity});
    });
}

} // namespace

std::optional<std::string> Updater::digestOf(const std::filesystem::path& file,
                                             const std::stop_token& stop) const {
    // One pass over the file in pieces: memory stays flat whatever the file's size, and it
    // is faster than mapping the file or reading it whole (see bench/hash). A stop ends even
    // a file of gigabytes within a piece.
    release::Sha256 hash;
    if (!fm_->readPieces(file, [&](platform::FileManager::Bytes piece) {
            hash.update(piece);
            return !stop.stop_requested();
        }))
        return std::nullopt;
    return hash.finish();
}

std::optional<ChangeSet> Updater::changed(const release::Manifest& manifest, std::stop_token stop,
                                          Reading reading,
                                          const std::function<void(std::size_t)>& judged) const {
    ChangeSet changes;
    const auto live = this->live();
    // Files whose identity matches their record are not read at all, unless every file is to
    // be read. The records written back are those of this check only, so files that left the
    // game leave the record too.
    std::optional<DigestCache> record;
    if (reading == Reading::recorded)
        record.emplace(folders_.digestRecord());
    const DigestCache none;
    const DigestCache& known = record ? *record : none;
    LiveFolders liveFolders(live);
    std::vector<Visited> visited;
    visited.reserve(manifest.files.size());
    std::size_t recorded = 0; // files found in `known` with the manifest's digest
    // The map is ordered by byte value, so the files are visited, and listed, in ascending order.
    std::size_t done = 0;
    for (const auto& [path, digest] : manifest.files) {
        // A manifest may list millions of files; the player can skip at any of them.
        if (stop.stop_requested())
            return std::nullopt;
        if (judged && done > 0)
            judged(done);
        ++done;
        // The live folder wins as soon as anything exists there under the name, a folder
        // included, just as the game server would serve it; only then is the shipped copy
        // looked at.
        // Plain text rather than std::filesystem::path, whose every construction splits the
        // text into parts: for a game of many small files that was most of a check's cost.
        std::string file;
        platform::Probe found;
        if (liveFolders.mayHold(path)) {
            file = release::locateText(live, path);
            found = platform::probe(file.c_str());
        }
        if (!found.exists) {
            file = release::locateText(folders_.shipped(), path);
            found = platform::probe(file.c_str());
        }
        // Anything but a regular file (a folder, a FIFO, a device) counts as changed, and so
        // does a file that cannot be read. Compared as text, case included: an upper-case
        // digest in the manifest never matches.
        if (!found.identity) {
            changes.files.push_back({.path = path, .current = std::move(file)});
            continue;
        }
        // The common case, a file as it was when last hashed, costs one look-up and no copy.
        if (known.holds(file, *found.identity, digest)) {
            visited.push_back({std::move(file), *found.identity, &digest, {}});
            ++recorded;
            continue;
        }
        // The identity was taken before the bytes are read: a file that changes while it is
        // hashed then has another identity next time, and is hashed again.
        auto actual = known.find(file, *found.identity);
        if (!actual)
            actual = digestOf(file, stop);
        if (!actual || *actual != digest)
            changes.files.push_back(
                {.path = path, .current = file, .identity = found.identity, .digest = actual});
        if (actual)
            visited.push_back({std::move(file), *found.identity, nullptr, std::move(*actual)});
    }
    // A stop inside the last file left it unjudged.
    if (stop.stop_requested())
        return std::nullopt;
    if (judged && done > 0)
        judged(done);
    findHeld(manifest, visited, known, live.native() + "/", folders_.shipped().native() + "/",
             changes);
    // Nothing new was learnt when every file visited was recorded as it is, and nothing else
    // was recorded.
    if (recorded == visited.size() && recorded == known.size())
        return changes;
    DigestCache seen;
    for (auto& entry : visited)
        seen.remember(entry.file, entry.identity,
                      entry.digest ? *entry.digest : std::move(entry.computed));
    // A file the release leaves out stays on record while a path wants its content: an update
    // that waits for the next start takes it from there still.
    for (const auto& [digest, held] : changes.held)
        seen.remember(held.file, held.identity, digest);
    seen.save(folders_.digestRecord());
    return changes;
}

} // namespace vantorix::updater
