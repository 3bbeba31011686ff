// The game-content updater. The complete game ships read-only with the launcher (`shipped`);
// updates live in the per-user data folder (`dir`) as an overlay, the live folder "game",
// which holds only what updates supplied. Every lookup of a game file tries the live folder
// first and the shipped copy second. The fields never change after construction, so the
// operations may run on any thread without locks; the folders have one writer at a time.
#pragma once

#include "updater/fetch/errors.hpp"

#include "platform/environment.hpp"
#include "platform/file_manager.hpp"
#include "platform/folders.hpp"
#include "net/connection_share.hpp"
#include "release/keys.hpp"
#include "net/limits.hpp"
#include "release/manifest.hpp"
#include "release/release.hpp"
#include "updater/change_set.hpp"
#include "updater/game_folders.hpp"
#include "updater/sequence_floor.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::updater {

class DigestCache;

class Updater {
  public:
    using Manifest = release::Manifest;

    // Explicit values; touches no file. `executable` is the file whose size and modification
    // time identify the running build (see stamp). With `keys` empty or null, releases are not
    // signed; otherwise a manifest counts only with a valid signature from one of them.
    Updater(std::filesystem::path shipped, std::filesystem::path dir, std::string source,
            std::shared_ptr<const platform::FileManager> fm,
            std::filesystem::path executable = platform::runningExecutable(),
            net::TransferLimits limits = {},
            std::shared_ptr<const release::TrustedKeys> keys = nullptr);

    // The launcher's updater: `dir` is the per-user data folder, `source` as chooseSource says,
    // the trusted keys those in the folder "keys" beside `shipped`. Reads the environment, the
    // settings file and the keys only. Ends the process with a fatal message when no data
    // folder can be named (neither XDG_DATA_HOME nor HOME is set), or when a file among the
    // keys is not a public key: a broken key must never quietly turn signing off.
    static Updater
    fromEnvironment(std::filesystem::path shipped,
                    const platform::Environment& env = platform::processEnvironment());

    // The update server's base URL, first that applies: VANTORIX_UPDATE_URL when set, even to
    // the empty text; the key UpdateURL in [Defaults] of the settings file; the build's default,
    // which may be empty. Neither trimmed nor checked.
    static std::string chooseSource(const platform::Environment& env);

    // Where every file of the game and of its updates lives.
    const GameFolders& folders() const { return folders_; }
    const std::filesystem::path& shipped() const { return folders_.shipped(); }
    const std::filesystem::path& dir() const { return folders_.data(); }
    const std::string& source() const { return source_; }
    // The live folder: `dir` + "game".
    std::filesystem::path live() const { return folders_.live(); }

    // Start-up repair, run once per launch before anything serves or updates the game:
    // finishes a swap that was cut short, removes the staging and backup folders, and drops a
    // live folder that another build produced. Never fails; creates nothing. The downloads
    // that an unfinished update kept stay for the next apply.
    // Returns why the live folder must be verified in full (settle.hpp) before it is served, or
    // nothing when it may be served as it is: the last swap did not settle on the disk, or its
    // ".bundle" or ".version" marker is empty, zeros, unreadable, or missing beside the other.
    // A normal start costs two small reads and a look for the mark.
    std::optional<std::string> prepare() const;

    // The live folder was verified in full against `installed`, the manifest it was installed
    // from, and is whole: its markers are written again where they do not say that version and
    // this build, and the mark of an unsettled swap goes. Failures are ignored; the next start
    // then verifies again.
    void markSettled(const release::Manifest& installed) const;
    // The live folder cannot be verified or mended: it goes, so that the game is served whole
    // from the shipped copy. Its files named by `installed` first move into the download store
    // under their digests (the store checks each again before it uses it), so that the next
    // update of that release fetches only what was damaged. Never fails.
    void setAside(const release::Manifest* installed) const;

    // Where the manifest is fetched from: source + "/version.json".
    std::string manifestUrl() const { return source_ + "/version.json"; }

    // What the check found: the release when an update is due, nothing when the live folder
    // already holds its version, or why no manifest was found: network for a transfer that
    // failed, badServerResponse for an answer that is not a valid manifest, refused for one
    // whose signature does not hold, cancelled for a stop.
    using CheckOutcome = std::expected<std::optional<release::Release>, Error>;
    // How the description of a refusal begins: the log line then speaks of the refusal, not of
    // a missing manifest.
    static constexpr std::string_view refusedManifest = "refused the manifest: ";

    // With an empty source, no manifest and no request at all: no update server is configured.
    // Otherwise fetches manifestUrl() within manifestLimits (limits.hpp) and yields the manifest
    // when it is valid and its version differs from the live folder's ".version" marker. No
    // manifest on any failure: a bad URL, a transport failure or a limit (the library's message
    // or the limit's), a status other than 200, an invalid document (the parse error and its
    // byte offset, or the entries refused), a stop request during the fetch. When releases are
    // signed, also none unless authenticate accepts it. Blocks the calling thread for up to a
    // minute, twice that when signed; meant for a worker thread.
    CheckOutcome check(std::stop_token stop = {}) const;

    // Whether releases must be signed: some key is trusted.
    bool signing() const { return keys_ && !keys_->empty(); }

    // The manifest the live folder was installed from, as the swap kept it, with its signature
    // checked again when releases are signed (its expiry and sequence no longer matter). An
    // error says why there is none: no update installed (fileSystem), or the kept copy is
    // damaged or its signature does not hold (refused).
    std::expected<release::Release, Error> installed() const;
    // The manifest of the shipped copy, written by the build beside its files; an error says
    // why there is none.
    std::expected<release::Manifest, Error> shippedManifest() const;
    // The manifest paths, ascending, whose file in `folder` alone is missing or does not have
    // the manifest's digest. Never fails.
    std::vector<std::string> differing(const release::Manifest& manifest,
                                       const std::filesystem::path& folder) const;

    // The manifest paths, ascending by byte, whose served file (the live folder's when
    // anything exists under that name there, else the shipped copy's) does not have the
    // manifest's digest, each with that file's identity and digest as far as they were
    // learnt. A missing or unreadable entry, and anything that is not a regular file, counts
    // as changed. Reads one file at a time. Nothing when `stop` is requested before it is
    // done. With Reading::recorded, a file whose identity matches its entry in the digest
    // record is taken at its word; with Reading::everyFile every file is hashed, since a file
    // can lose its content while its size, times and inode survive (a power cut). The set also
    // says where a content a changed path wants is held already (ChangeSet::held). `judged`,
    // when given, hears 1, 2, ... as each file is judged.
    enum class Reading { recorded, everyFile };
    std::optional<ChangeSet> changed(const release::Manifest& manifest, std::stop_token stop = {},
                                     Reading reading = Reading::recorded,
                                     const std::function<void(std::size_t)>& judged = {}) const;

    // Installs the release: builds the next live folder in "game.new" from the unchanged files
    // of the live folder, the files of `changed` (from the download store, else as the install
    // plan says: a link of the same content held elsewhere on this computer, or fetched from a
    // patch against the content change detection found, or whole, and checked against its
    // digest; see install_plan.hpp and download), the ".version" and
    // ".bundle" markers and the release's bytes and signature (when it carries them), then
    // swaps it in with two renames, keeping the previous live folder as "game.old" until the
    // new one has its name. After the swap, a signed release's sequence becomes the highest
    // installed when it is higher.
    // `progress` receives 1, 2, ... n on this thread, one call per verified file, and `fraction`,
    // when given, the fraction of the bytes to fetch that have arrived (see download). A stop
    // request aborts the downloads in flight and is honoured until the swap begins; after
    // that the update completes. On failure the live folder is as it was (or, if even the
    // restore failed, "game.old" holds it for prepare), "game.new" is removed, and the first
    // error comes back: fileSystem, network, badServerResponse or cancelled. Downloads that
    // were verified, and large ones cut short, stay in the download store even then, or after
    // a kill; the next apply takes them from there (checked again) or resumes them, and the
    // store is cleared once an update has gone live. Blocks until
    // done; meant for a worker thread. Must not run twice at once, nor alongside prepare.
    std::expected<void, Error> apply(const release::Release& release, const ChangeSet& changed,
                                     std::function<void(std::int64_t)> progress,
                                     std::stop_token stop = {},
                                     std::function<void(double)> fraction = {}) const;

    // How many paths of `changed` have their content in the download store already, by name
    // alone, or on this computer (ChangeSet::held); apply checks each again before it uses it.
    // Never fails.
    std::size_t downloaded(const release::Manifest& manifest, const ChangeSet& changed) const;

    // How an update fetched while the game plays goes easy on the player's connection.
    struct BackgroundPace {
        // Files at once, over HTTP/1.1 and HTTP/2 alike.
        std::size_t transfers = 2;
        // Body bytes a second for all of them together; 0 for no limit.
        std::uint64_t bytesPerSecond = 0;
    };
    // Fetches what apply would, into the download store only, while the game plays from the
    // live folder, which it never touches: what the store holds already is checked again and
    // kept, the rest is fetched at `pace` (from its patch where the install plan says so, the
    // file made from it joining the store too), so that the next apply of this release fetches
    // nothing. Builds in "game.new" and removes it; prepare removes what a kill left there.
    // Progress, stop and errors as apply's; nothing is swapped, and the store is not cleared.
    // Must not run alongside apply or repair.
    std::expected<void, Error> fetchAhead(const release::Release& release, const ChangeSet& changed,
                                          std::function<void(std::int64_t)> progress,
                                          std::stop_token stop, BackgroundPace pace,
                                          std::function<void(double)> fraction = {}) const;

  private:
    // The identity of the running build, "<size>-<seconds>" from the executable's size in
    // bytes and its modification time in whole seconds since 1970, truncated toward zero.
    // Written into the live folder's ".bundle" marker by the update that builds it.
    std::string stamp() const;
    // The file's digest text; nothing when it cannot be read whole or `stop` comes first.
    std::optional<std::string> digestOf(const std::filesystem::path& file,
                                        const std::stop_token& stop) const;
    // Records the digest of every file that the manifest puts in the live folder.
    void recordLive(const release::Manifest& manifest) const;

    // With signing on: fetches the signature file beside version.json and accepts the
    // manifest whose exact bytes are `document` only when the signature is from a trusted key,
    // names the digest of those bytes, has not expired and has a sequence no lower than the
    // floor (sequenceFloor) and at most maxSequenceStep above it. The signature that vouched
    // for it, or nothing when releases are not signed; on refusal, why (of kind refused).
    std::expected<std::optional<release::ManifestSignature>, Error>
    authenticate(std::string_view document, std::stop_token stop) const;
    // The highest sequence a swap has installed from a key this launcher trusts (or from any
    // key, as an earlier launcher recorded it); 0 when none is recorded.
    std::uint64_t sequenceFloor() const;
    // The record behind it; empty when there is none.
    SequenceFloors sequenceFloors() const;
    // After a swap: records the installed release's sequence for its key when it is higher.
    void raiseSequence(const release::Release& release) const;

    GameFolders folders_;
    std::string source_;
    std::shared_ptr<const platform::FileManager> fm_;
    std::filesystem::path executable_;
    net::TransferLimits limits_;
    std::shared_ptr<const release::TrustedKeys> keys_;
    // Shared by the check and the download, so that the manifest's connection carries the
    // first files. Null only when out of memory; requests then open their own.
    std::shared_ptr<const net::ConnectionShare> connections_;
};

} // namespace vantorix::updater
