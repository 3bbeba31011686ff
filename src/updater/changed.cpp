#include "updater/digest_cache.hpp"
#include "updater/sha.hpp"
#include "updater/updater.hpp"

namespace vantorix::updater {

std::optional<std::string> Updater::digestOf(const std::filesystem::path& file,
                                             const std::stop_token& stop) const {
    // One pass over the file in pieces: memory stays flat whatever the file's size, and it
    // is faster than mapping the file or reading it whole (see bench/hash). A stop ends even
    // a file of gigabytes within a piece.
    Sha256 hash;
    if (!fm_->readPieces(file, [&](platform::FileManager::Bytes piece) {
            hash.update(piece);
            return !stop.stop_requested();
        }))
        return std::nullopt;
    return hash.finish();
}

std::optional<std::string> Updater::digestRecorded(const std::filesystem::path& file,
                                                   const FileIdentity& identity,
                                                   const DigestCache& known, DigestCache& seen,
                                                   std::stop_token stop) const {
    // The identity was taken before the bytes are read: a file that changes while it is hashed
    // then has another identity next time, and is hashed again.
    auto digest = known.find(file, identity);
    if (!digest)
        digest = digestOf(file, stop);
    if (digest)
        seen.remember(file, identity, *digest);
    return digest;
}

std::optional<std::vector<std::string>> Updater::changed(const Manifest& manifest,
                                                         std::stop_token stop) const {
    std::vector<std::string> changes;
    const auto live = this->live();
    // Files whose identity matches their record are not read at all. The records written back
    // are those of this check only, so files that left the game leave the record too.
    const DigestCache known(digestRecord());
    DigestCache seen;
    // The map is ordered by byte value, so the files are visited, and listed, in ascending order.
    for (const auto& [path, digest] : manifest.files) {
        // A manifest may list millions of files; the player can skip at any of them.
        if (stop.stop_requested())
            return std::nullopt;
        // The live folder wins as soon as anything exists there under the name, a folder
        // included, just as the game server would serve it; only then is the shipped copy
        // looked at.
        auto file = locate(live, path);
        auto found = probe(file);
        if (!found.exists) {
            file = locate(bundled_, path);
            found = probe(file);
        }
        // Anything but a regular file (a folder, a FIFO, a device) counts as changed, and so
        // does a file that cannot be read. Compared as text, case included: an upper-case
        // digest in the manifest never matches.
        if (!found.identity ||
            digestRecorded(file, *found.identity, known, seen, stop) != digest)
            changes.push_back(path);
    }
    // A stop inside the last file left it unjudged.
    if (stop.stop_requested())
        return std::nullopt;
    if (!seen.sameAs(known))
        seen.save(digestRecord());
    return changes;
}

} // namespace vantorix::updater
