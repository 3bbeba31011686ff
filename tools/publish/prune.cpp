/*
 * Removes stored objects that nothing worth keeping refers to. runPrune first collects every
 * digest still in use from the history, version.json and the patch index, and gives up if one of
 * them is there but unreadable. It then writes the shortened history, lists the stored objects and
 * removes those outside the collected set. The history must be written before the first removal.
 */
#include "publish/prune.hpp"

#include "publish/core_dumps.hpp"
#include "publish/folder_destination.hpp"
#include "publish/interrupts.hpp"
#include "publish/objects.hpp"
#include "publish/s3/s3_destination.hpp"
#include "release/manifest.hpp"
#include "release/patch_index.hpp"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;

// Fits only failures before removeObjects is called, because of what the message says. After that
// point runPrune prints how many objects went.
int fail(const Error& error) {
    std::cerr << "vantorix-publish: " << error.description << "; nothing was removed\n";
    return exitStatus(error);
}

Error refused(std::string description) {
    return {Error::Kind::refused, std::move(description)};
}

// The objects a patch index names as patches. Read loosely, since only the URLs matter here,
// but an index that is not JSON at all keeps anything from being removed.
std::optional<std::set<std::string>> patchObjects(std::string_view text) {
    const nlohmann::json index = nlohmann::json::parse(text, nullptr, false);
    if (index.is_discarded() || !index.is_object())
        return std::nullopt;
    // An index without a "files" object gives an empty set, meaning it names no patches. That
    // differs from the nullopt above, which makes runPrune stop.
    std::set<std::string> digests;
    const auto files = index.find("files");
    if (files == index.end() || !files->is_object())
        return digests;
    for (const auto& [path, entries] : files->items()) {
        if (!entries.is_array())
            continue;
        for (const auto& entry : entries)
            if (entry.is_object() && entry.contains("url") && entry["url"].is_string())
                if (const auto digest = objectDigest(entry["url"].get<std::string>()))
                    digests.insert(*digest);
    }
    return digests;
}

} // namespace

int runPrune(const PruneOptions& options) {
    if (options.bucket)
        disableCoreDumpsBeforeReadingKeys();
    Interrupts interrupts;
    std::unique_ptr<Destination> destination;
    if (options.bucket) {
        destination = std::make_unique<S3Destination>(*options.bucket, options.store, 8);
    } else {
        std::error_code ec;
        if (!fs::is_directory(options.outDir, ec))
            return fail(refused("not a folder: " + options.outDir.string()));
        destination = std::make_unique<FolderDestination>(options.outDir);
    }
    Destination& from = *destination;
    // The list is empty because pruning stores no file at a path, so no folders have to be made.
    if (const auto opened = from.open({}); !opened)
        return fail(opened.error());
    const auto fetch = [&](std::string_view relative) {
        return interrupts.runStep([&](std::stop_token stop) { return from.fetch(relative, stop); });
    };

    // The result has two layers: the outer one fails when the fetch does, the inner one is empty
    // when the file is not there. Each fetch below is tested in that order.
    const auto historyText = fetch(historyName);
    if (!historyText)
        return fail(historyText.error());
    if (!*historyText)
        return fail(refused("no " + std::string(historyName) + " in " + from.name() +
                            ": only releases published with --layout objects or both are "
                            "pruned"));
    auto history = parseHistory(**historyText);
    if (!history)
        return fail(refused(from.name() + "/" + std::string(historyName) + " does not parse"));

    // What players' launchers read now is kept, whatever the history says.
    std::set<std::string> current;
    const auto manifestText = fetch("version.json");
    if (!manifestText)
        return fail(manifestText.error());
    // A missing version.json is no error: the history and the patch index then decide alone.
    if (*manifestText) {
        const auto manifest = release::parseManifest(**manifestText, 1);
        if (!manifest)
            return fail(refused(from.name() +
                                "/version.json cannot be read: " + manifest.error().description));
        for (const auto& [path, digest] : manifest->files)
            current.insert(digest);
    }
    const auto indexText = fetch(release::patchIndexName);
    if (!indexText)
        return fail(indexText.error());
    if (*indexText) {
        const auto patches = patchObjects(**indexText);
        if (!patches)
            return fail(refused(from.name() + "/" + std::string(release::patchIndexName) +
                                " does not parse"));
        current.insert(patches->begin(), patches->end());
    }
    // By now every source of references has been read or has ended the run, so an object outside
    // this set is known to be unreferenced.
    const std::set<std::string> kept = digestsToKeep(*history, options.keep, current);

    // The releases whose objects go leave the history first: a publish takes what the history
    // records as stored, so it must never name an object that is gone. Should the removal fail
    // below, a later prune finds what is left unreferenced.
    const std::size_t releases = std::min(history->size(), std::max<std::size_t>(options.keep, 2));
    // Publishing appends, so the oldest releases are at the front. With 5 releases and a keep of
    // 1, the minimum of two applies and the first three are erased. A history of one release loses
    // nothing.
    history->erase(history->begin(), history->end() - static_cast<std::ptrdiff_t>(releases));
    if (const auto put = interrupts.runStep([&](std::stop_token stop) {
            return from.put(historyName, publish::historyText(*history), manifestCacheControl,
                            "application/json", stop);
        });
        !put)
        return fail({put.error().kind,
                     "cannot write " + std::string(historyName) + ": " + put.error().description});

    const auto stored =
        interrupts.runStep([&](std::stop_token stop) { return from.storedObjects(stop); });
    if (!stored)
        return fail(stored.error());
    std::vector<std::string> unreferenced;
    // The dereference relies on storedObjects listing only names that objectDigest accepts.
    for (const auto& [relative, size] : *stored)
        if (!kept.contains(*objectDigest(relative)))
            unreferenced.push_back(relative);
    std::size_t removed = 0;
    std::uint64_t removedBytes = 0;
    const auto gone = interrupts.runStep([&](std::stop_token stop) {
        return from.removeObjects(
            unreferenced,
            [&](const std::string& relative) {
                // Counted one by one as objects go, so the figures are right even when the removal
                // stops halfway.
                ++removed;
                removedBytes += stored->at(relative);
            },
            stop);
    });
    // Objects already removed stay removed, and the history no longer counts on them. Running the
    // prune again picks up the rest.
    if (!gone) {
        std::cerr << "vantorix-publish: " << gone.error().description << "; " << removed
                  << " objects were removed before\n";
        return exitStatus(gone.error());
    }

    char bytes[32];
    std::snprintf(bytes, sizeof bytes, "%.1f MB", static_cast<double>(removedBytes) / 1e6);
    std::cout << "pruned " << from.name() << ": " << removed
              << (removed == 1 ? " object" : " objects") << " removed (" << bytes << "), "
              << stored->size() - removed << " kept for the last " << releases
              << (releases == 1 ? " release" : " releases") << "\n";
    return 0;
}

} // namespace vantorix::publish
