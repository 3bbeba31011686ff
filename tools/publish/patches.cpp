/*
 * Makes patches from the contents in the published folder to the ones about to replace them, and
 * looks after the index and folders that go with them. makePatches reads the old version.json and
 * index, gathers the contents each file may start from and returns a PatchRun. storePatchIndex
 * writes that run out, and prunePatches removes the patch and base files it no longer names.
 * Patches must be made while the old files are still in place, and pruning comes after
 * version.json. The `earlier` list one run stores is read back by the next through earlierOf.
 */
#include "publish/patches.hpp"

#include "platform/unique_fd.hpp"
#include "publish/game_file.hpp"
#include "publish/hashing.hpp"
#include "publish/objects.hpp"
#include "publish/patch_file.hpp"
#include "release/manifest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Gives nothing for a missing file, a folder or a failed read. An empty file counts as missing
// too, because streaming a buffer that yields no characters sets the fail bit.
std::optional<std::string> readText(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return std::nullopt;
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    if (!(text << stream.rdbuf()))
        return std::nullopt;
    return std::move(text).str();
}

// The descriptor stays the caller's and stays open, so makePatches can hash the new content and
// then make patches from the same open file.
Result<std::string> digestOf(int fd, const fs::path& shown, std::stop_token stop) {
    std::vector<std::byte> buffer(256 * 1024);
    return hashFile(
        fd, shown, nullptr, buffer, [](std::size_t) {}, std::move(stop));
}

// A file of OUT_DIR's own: the published content, or a kept one.
Result<std::string> digestOf(const fs::path& file, std::stop_token stop) {
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(fileError(file, errno));
    return digestOf(fd.get(), file, std::move(stop));
}

// Renames a patch made under `staged` to `object`, or drops it when that object is already
// there (the same patch made before), and syncs the folder it landed in.
Result<void> moveToObject(const fs::path& staged, const fs::path& object) {
    std::error_code ec;
    if (fs::create_directories(object.parent_path(), ec); ec)
        return std::unexpected(fileError(object.parent_path(), ec));
    // An object is named by its digest, so one already there holds these bytes. Should the remove
    // fail, the staged file is left for prunePatches, which finds its name missing from the index.
    if (fs::exists(object, ec)) {
        fs::remove(staged, ec);
        return {};
    }
    fs::rename(staged, object, ec);
    if (ec)
        return std::unexpected(fileError(object, ec));
    return {};
}

// One content a file's patch may start from.
struct Start {
    // The digest the manifest or index recorded. makePatches hashes the file again and skips this
    // start when the two differ.
    std::string digest;
    fs::path file;
    bool published = false; // the file in OUT_DIR itself, not a kept earlier content
};

} // namespace

// The key order comes from Json, whose objects sort their keys, and not from the order of the
// initializers here. The same run therefore gives the same bytes.
std::string patchIndexText(const release::PatchIndex& index,
                           const std::vector<EarlierVersion>& earlier) {
    Json files = Json::object();
    for (const auto& [path, entries] : index.files) {
        Json list = Json::array();
        for (const release::PatchEntry& entry : entries) {
            Json written{{"from", entry.from},
                         {"sha256", entry.sha256},
                         {"size", entry.size},
                         {"to", entry.to},
                         {"url", entry.url}};
            // An unknown target size leaves the key out instead of writing a null.
            if (entry.targetSize)
                written["targetSize"] = *entry.targetSize;
            list.push_back(std::move(written));
        }
        files[path] = std::move(list);
    }
    Json versions = Json::array();
    for (const EarlierVersion& version : earlier)
        versions.push_back(Json{{"files", version.files}, {"version", version.version}});
    const Json document{{"earlier", versions}, {"files", files}, {"version", index.version}};
    // The strict handler throws on text that is not valid UTF-8 instead of replacing characters,
    // so a path is never silently altered in the index.
    return document.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
}

// All or nothing: one malformed version or entry discards the whole list. The cost is only fewer
// patches, as makePatches then starts from the published version alone.
std::vector<EarlierVersion> earlierOf(std::string_view indexText) {
    // With exceptions turned off, a syntax error gives a discarded value, which the next test
    // catches.
    const Json document = Json::parse(indexText, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return {};
    const auto list = document.find("earlier");
    if (list == document.end() || !list->is_array())
        return {};
    std::vector<EarlierVersion> earlier;
    for (const Json& item : *list) {
        const auto version = item.find("version");
        const auto files = item.find("files");
        // Calling find on an item that is not an object gives end(), so the lookups above may come
        // before this type test.
        if (!item.is_object() || version == item.end() || !version->is_string() ||
            files == item.end() || !files->is_object())
            return {};
        EarlierVersion entry{version->get<std::string>(), {}};
        for (const auto& [path, digest] : files->items()) {
            // Checked before use because makePatches joins these digests into file paths.
            if (!digest.is_string() ||
                !release::validEntry(path, digest.get_ref<const std::string&>()))
                return {};
            entry.files.emplace(path, digest.get<std::string>());
        }
        earlier.push_back(std::move(entry));
    }
    return earlier;
}

Result<PatchRun> makePatches(Destination& destination, const fs::path& out,
                             const std::vector<GameFile>& files, const std::string& version,
                             std::size_t history, std::stop_token stop, bool asObjects) {
    PatchRun run{out, history, release::PatchIndex{version, {}}, {}};
    // The empty run still has an effect: storePatchIndex removes an old index for it, and
    // prunePatches then clears out the patches and bases left from earlier runs.
    if (history == 0)
        return run;
    const auto published = readText(out / "version.json");
    if (!published)
        return run; // a first publish: nothing to patch from
    const auto reading = release::parseManifest(*published, 1);
    if (!reading) {
        // Only a warning, since patches are optional: the caller gets an empty run and goes on to
        // publish whole files.
        std::cerr << "vantorix-publish: warning: the published version.json cannot be read, so "
                     "no patches are made: "
                  << reading.error().description << "\n";
        return run;
    }
    const release::Manifest& previous = *reading;
    std::vector<EarlierVersion> before;
    if (const auto index = readText(out / std::string(release::patchIndexName)))
        before = earlierOf(*index);
    // The published version takes one place of the history, so with a history of 3 at most two
    // earlier ones are used. The list is newest first, so resize drops the oldest. The return for
    // 0 above keeps history - 1 from wrapping around.
    if (before.size() > history - 1)
        before.resize(history - 1);

    // What the next run patches from: the version published now, and those before it.
    EarlierVersion replaced{previous.version, {}};
    std::error_code ec;
    const fs::path bases = out / std::string(baseFolder);
    for (const GameFile& file : files) {
        // A file skipped here is not added to `replaced` either, so this run records no start for
        // it.
        if (file.size < release::minPatchedSize || file.size > release::maxPatchedSize)
            continue;
        // Manifest paths begin with a slash, while GameFile::relative does not.
        const std::string path = "/" + file.relative;
        std::vector<Start> starts;
        std::set<std::string> seen;
        // Where a published content is read: its object, or the file at its path (a release
        // before the first one published as objects).
        const auto publishedAt = [&](const std::string& digest) {
            std::error_code missing;
            if (asObjects && fs::exists(out / objectPath(digest), missing))
                return out / objectPath(digest);
            return out / file.relative;
        };
        // The published content goes in before the earlier ones. If an earlier version had the
        // same digest, `seen` then keeps the start marked as published, which the step that keeps
        // a base further down depends on.
        if (const auto listed = previous.files.find(path); listed != previous.files.end()) {
            replaced.files.emplace(path, listed->second);
            seen.insert(listed->second);
            starts.push_back({listed->second, publishedAt(listed->second), true});
        }
        // Each digest is taken once. If the published content is A and the earlier versions had A
        // and B, the starts are A and B.
        for (const EarlierVersion& earlier : before)
            if (const auto listed = earlier.files.find(path);
                listed != earlier.files.end() && seen.insert(listed->second).second)
                starts.push_back(
                    {listed->second,
                     asObjects ? out / objectPath(listed->second) : bases / listed->second, false});
        // A file no listed version had has nothing to start from, so it is not even opened or
        // hashed.
        if (starts.empty())
            continue;

        // The new content is hashed, and the patch made, through this one descriptor.
        const auto next = openGameFile(file.content, file.source);
        if (!next)
            return std::unexpected(next.error());
        const auto digest = digestOf(next->get(), file.source, stop);
        if (!digest)
            return std::unexpected(digest.error());
        for (const Start& start : starts) {
            // Unchanged content needs no patch, and no base either: it will still be the published
            // content on the next run and can be kept then.
            if (start.digest == *digest)
                continue;
            // A base that is missing or out of range only costs its own patch. This is also where
            // a content that could not be kept by an earlier run drops out.
            const auto size = fs::file_size(start.file, ec);
            if (ec || size < release::minPatchedSize || size > release::maxPatchedSize)
                continue;
            // The earlier content must be the one launchers have: an interrupted run may have
            // replaced the file already, and a kept content may have been touched.
            const auto earlierDigest = digestOf(start.file, stop);
            if (!earlierDigest) {
                // An interrupt must end the whole run, while any other read error only gives up
                // this one start.
                if (earlierDigest.error().kind == Error::Kind::interrupted)
                    return std::unexpected(earlierDigest.error());
                continue;
            }
            if (*earlierDigest != start.digest)
                continue;
            const std::string url =
                std::string(release::patchFolder) + "/" + start.digest + "-" + *digest + ".zst";
            // Half the new size is the limit for a patch: 5,000,000 bytes for a file of
            // 10,000,000. An empty result without an error means no patch was kept, and the loop
            // goes on.
            const auto made = makePatch(start.file, next->get(), file.source, destination, url,
                                        out / url, file.size / 2, stop);
            if (!made)
                return std::unexpected(made.error());
            if (*made) {
                std::string stored = url;
                // Made under its staging name, it is renamed to the object its digest names.
                if (asObjects) {
                    stored = objectPath((*made)->sha256);
                    const auto moved = moveToObject(out / url, out / stored);
                    if (!moved)
                        return std::unexpected(moved.error());
                }
                // The path gets its entry with its first patch, so index.files stays empty when no
                // patch was made at all. storePatchIndex and the final report test for that.
                run.index.files[path].push_back(release::PatchEntry{start.digest, *digest, stored,
                                                                    (*made)->size, (*made)->sha256,
                                                                    (*made)->targetSize});
            }
            // Its content is about to be replaced: keep it, by a second name, for the runs
            // that patch from further back. Objects are never replaced.
            if (start.published && history > 1 && !asObjects) {
                if (fs::create_directories(bases, ec); ec)
                    return std::unexpected(fileError(bases, ec));
                const fs::path kept = bases / start.digest;
                // The name is the digest, so a base already there stands for the same content and
                // is left alone.
                if (!fs::exists(kept, ec)) {
                    // A link takes no extra space but cannot cross file systems, hence the copy as
                    // a fallback. If both fail the run goes on, and later runs skip this start.
                    fs::create_hard_link(start.file, kept, ec);
                    if (ec)
                        fs::copy_file(start.file, kept, ec);
                    if (ec)
                        std::cerr << "vantorix-publish: warning: cannot keep " << kept.string()
                                  << ": " << ec.message() << "\n";
                }
            }
        }
    }
    // With a history of 3, `replaced` and the newest of `before` are recorded. Together with the
    // version published by this run they make the three starts of the next one. A history of 1
    // records none.
    if (history > 1) {
        run.earlier.push_back(std::move(replaced));
        for (EarlierVersion& earlier : before)
            if (run.earlier.size() < history - 1)
                run.earlier.push_back(std::move(earlier));
    }
    return run;
}

Result<void> storePatchIndex(Destination& destination, const PatchRun& run) {
    // An index without patches is still written when it carries earlier versions, since the next
    // run reads them from it.
    if (run.index.files.empty() && run.earlier.empty())
        return destination.remove(release::patchIndexName, {});
    return destination.put(release::patchIndexName, patchIndexText(run.index, run.earlier),
                           manifestCacheControl, "application/json", {});
}

void prunePatches(Destination& destination, const PatchRun& run) {
    // The index's own name is listed from the start, so that it survives should it lie in the
    // folder being cleaned.
    std::set<std::string> listed{std::string(release::patchIndexName)};
    for (const auto& [path, entries] : run.index.files)
        for (const release::PatchEntry& entry : entries)
            listed.insert(entry.url);
    std::set<std::string> kept;
    for (const EarlierVersion& earlier : run.earlier)
        for (const auto& [path, digest] : earlier.files)
            kept.insert(digest);

    // The published folder lists what is there; each file goes through the destination.
    const auto removeUnless = [&](std::string_view folder, const auto& keep) {
        // A folder that does not exist sets the error, and the loop then ends before its first
        // pass.
        std::error_code ec;
        for (fs::directory_iterator it(run.out / folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Hidden names are files being written right now by OutputFile.
            if (name.starts_with(".") || !it->is_regular_file(ec) || keep(name))
                continue;
            if (const auto removed = destination.remove(std::string(folder) + "/" + name, {});
                !removed)
                std::cerr << "vantorix-publish: warning: cannot remove "
                          << removed.error().description << "\n";
        }
    };
    // Index URLs include the folder, so it is put back before the name is looked up. When patches
    // are stored as objects no URL matches, and leftover staged files go.
    removeUnless(release::patchFolder, [&](const std::string& name) {
        return listed.contains(std::string(release::patchFolder) + "/" + name);
    });
    // Bases are named by the bare digest, and only those the stored `earlier` list mentions can be
    // asked for by the next run.
    removeUnless(baseFolder, [&](const std::string& name) { return kept.contains(name); });
}

} // namespace vantorix::publish
