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

std::optional<std::vector<std::string>> Updater::changed(const Manifest& manifest,
                                                         std::stop_token stop) const {
    std::vector<std::string> changes;
    const auto live = this->live();
    // The map is ordered by byte value, so the files are visited, and listed, in ascending order.
    for (const auto& [path, digest] : manifest.files) {
        // A manifest may list millions of files; the player can skip at any of them.
        if (stop.stop_requested())
            return std::nullopt;
        // The live folder wins as soon as anything exists there under the name, a folder
        // included, just as the game server would serve it; only then is the shipped copy
        // looked at.
        auto file = locate(live, path);
        if (!fm_->exists(file)) {
            file = locate(bundled_, path);
            if (!fm_->exists(file)) {
                changes.push_back(path);
                continue;
            }
        }
        // Compared as text, case included: an upper-case digest in the manifest never matches.
        // Anything but a regular file (a FIFO, a device) cannot be read, so it is fetched anew.
        if (digestOf(file, stop) != digest)
            changes.push_back(path);
    }
    // A stop inside the last file left it unjudged.
    if (stop.stop_requested())
        return std::nullopt;
    return changes;
}

} // namespace vantorix::updater
