// The game-content updater. The complete game ships read-only with the launcher (`bundled`);
// updates live in the per-user data folder (`dir`) as an overlay, the live folder "game",
// which holds only what updates supplied. Every lookup of a game file tries the live folder
// first and the shipped copy second. The fields never change after construction, so the
// operations may run on any thread without locks; the folders have one writer at a time.
#pragma once

#include "platform/environment.hpp"
#include "platform/file_manager.hpp"
#include "platform/folders.hpp"
#include "updater/limits.hpp"
#include "updater/manifest.hpp"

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

class Updater {
  public:
    using Manifest = updater::Manifest;

    // Explicit values; touches no file. `executable` is the file whose size and modification
    // time identify the running build (see stamp).
    Updater(std::filesystem::path bundled, std::filesystem::path dir, std::string source,
            std::shared_ptr<const platform::FileManager> fm,
            std::filesystem::path executable = platform::runningExecutable(),
            TransferLimits limits = {});

    // The launcher's updater: `dir` is the per-user data folder, `source` as chooseSource says.
    // Reads the environment and the settings file only. Ends the process with a fatal message
    // when no data folder can be named (neither XDG_DATA_HOME nor HOME is set).
    static Updater
    fromEnvironment(std::filesystem::path bundled,
                    const platform::Environment& env = platform::processEnvironment());

    // The update server's base URL, first that applies: VANTORIX_UPDATE_URL when set, even to
    // the empty text; the key UpdateURL in [Defaults] of the settings file; the built-in
    // default. Neither trimmed nor checked.
    static std::string chooseSource(const platform::Environment& env);

    const std::filesystem::path& bundled() const { return bundled_; }
    const std::filesystem::path& dir() const { return dir_; }
    const std::string& source() const { return source_; }
    // The live folder: `dir` + "game".
    std::filesystem::path live() const { return dir_ / "game"; }

    // Start-up repair, run once per launch before anything serves or updates the game:
    // finishes a swap that was cut short, removes the staging and backup folders, and drops a
    // live folder that another build produced. Never fails; creates nothing.
    void prepare() const;

    // Where the manifest is fetched from: source + "/version.json".
    std::string manifestUrl() const { return source_ + "/version.json"; }

    // What the check found: the manifest when an update is due, nothing when the live folder
    // already holds its version, or why no manifest was found, as one text for a log line.
    using CheckOutcome = std::expected<std::optional<Manifest>, std::string>;

    // Fetches manifestUrl() within manifestLimits (limits.hpp) and yields the manifest when it
    // is valid and its version differs from the live folder's ".version" marker. No manifest
    // on any failure: a bad URL, a transport failure or a limit (the library's message or the
    // limit's), a status other than 200, an invalid document (the parse error and its byte
    // offset, or the entries refused), a stop request during the fetch. Blocks the calling
    // thread for up to a minute; meant for a worker thread.
    CheckOutcome check(std::stop_token stop = {}) const;

    // The manifest paths, ascending by byte, whose served file (the live folder's when
    // anything exists under that name there, else the shipped copy's) does not have the
    // manifest's digest. A missing or unreadable entry, and anything that is not a regular
    // file, counts as changed. Reads one file at a time. Nothing when `stop` is requested
    // before it is done.
    std::optional<std::vector<std::string>> changed(const Manifest& manifest,
                                                    std::stop_token stop = {}) const;

    // Installs the update: builds the next live folder in "game.new" from the unchanged files
    // of the live folder, the downloads of `changed` (six at a time, each checked against its
    // digest) and the ".version" and ".bundle" markers, then swaps it in with two renames,
    // keeping the previous live folder as "game.old" until the new one has its name.
    // `progress` receives 1, 2, ... n on this thread, one call per verified file. A stop
    // request aborts the downloads in flight and is honoured until the swap begins; after
    // that the update completes. On failure the live folder is as it was (or, if even the
    // restore failed, "game.old" holds it for prepare), "game.new" is removed, and the first
    // error comes back: fileSystem, network, badServerResponse or cancelled. Blocks until
    // done; meant for a worker thread. Must not run twice at once, nor alongside prepare.
    std::expected<void, platform::Error> apply(const Manifest& manifest,
                                               const std::vector<std::string>& changed,
                                               std::function<void(std::int64_t)> progress,
                                               std::stop_token stop = {}) const;

    // The SHA-256 of `bytes` as 64 lower-case hex characters.
    static std::string sha(std::span<const std::byte> bytes);

    // Where a manifest path lies inside a game folder: the path without its leading "/",
    // appended to `folder`. Never replaces `folder`, whatever the path holds.
    static std::filesystem::path locate(const std::filesystem::path& folder,
                                        std::string_view manifestPath);

  private:
    // The identity of the running build, "<size>-<seconds>" from the executable's size in
    // bytes and its modification time in whole seconds since 1970, truncated toward zero.
    // Written into the live folder's ".bundle" marker by the update that builds it.
    std::string stamp() const;
    // The file's digest text; nothing when it cannot be read whole or `stop` comes first.
    std::optional<std::string> digestOf(const std::filesystem::path& file,
                                        const std::stop_token& stop) const;

    std::filesystem::path bundled_;
    std::filesystem::path dir_;
    std::string source_;
    std::shared_ptr<const platform::FileManager> fm_;
    std::filesystem::path executable_;
    TransferLimits limits_;
};

} // namespace vantorix::updater
