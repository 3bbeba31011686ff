// Every name the updater keeps on disk, in one place. The shipped copy is the complete game as
// the launcher installed it, read-only. The data folder holds the live folder "game" (only what
// updates supplied, served before the shipped copy), the staging and backup folders of a swap,
// the download store and two records; the top of a game folder holds its markers and the
// release it was installed from.
#pragma once

#include <filesystem>
#include <utility>

namespace vantorix::updater {

class GameFolders {
  public:
    GameFolders(std::filesystem::path shipped, std::filesystem::path data)
        : shipped_(std::move(shipped)), data_(std::move(data)) {}

    const std::filesystem::path& shipped() const { return shipped_; }
    const std::filesystem::path& data() const { return data_; }

    std::filesystem::path live() const { return data_ / "game"; }
    // The next live folder while an update builds it.
    std::filesystem::path staging() const { return data_ / "game.new"; }
    // The previous live folder while the swap gives the new one its name.
    std::filesystem::path backup() const { return data_ / "game.old"; }
    // Downloads of an update that has not gone live (download_store.hpp). Start-up repair
    // leaves it alone.
    std::filesystem::path downloads() const { return data_ / "downloads"; }
    // The digests already computed (digest_cache.hpp).
    std::filesystem::path digestRecord() const { return data_ / "digests"; }
    // The highest sequence installed per signing key (sequence_floor.hpp). Beside the game
    // folders, so that it outlives a live folder that start-up repair drops: a reinstalled
    // launcher must not take back a release older than one the player already had.
    std::filesystem::path sequenceRecord() const { return data_ / "update-sequence"; }
    // Present, and on the disk, from just before a swap's first rename until the data folder
    // has been synced after the second: found at start, it says that the machine stopped
    // (a power cut, a kernel crash) before the swap was sure to be on the disk, and that the
    // live folder is to be verified in full before it is served (settle.hpp). Holds the version
    // being swapped in, for a person who looks.
    std::filesystem::path unsettled() const { return data_ / "unsettled"; }

    // At the top of a game folder. An update writes ".version" (the manifest's version) and
    // then ".bundle" (the identity of the build that installed it); a folder counts as
    // installed only with both.
    static constexpr const char* versionMarker = ".version";
    static constexpr const char* buildMarker = ".bundle";
    // The release the folder was installed from, byte for byte as fetched: the manifest and its
    // signature. The build writes the shipped copy's manifest under the same name.
    static constexpr const char* keptManifest = ".manifest";
    static constexpr const char* keptSignature = ".signature";

  private:
    std::filesystem::path shipped_;
    std::filesystem::path data_;
};

} // namespace vantorix::updater
