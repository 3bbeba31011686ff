/*
 * Walks a folder tree, sorts what it finds into files to publish, skipped names and refusals, and
 * words the last two for messages. folder recurses and passes regular files to file and links to
 * link, which calls file in turn once the target is accepted. A refusal is recorded and the walk
 * goes on, while a failure to read a folder or an entry ends it with an error. Refused names are
 * first counted per offending part and become refusals only when the walk is over.
 */
#include "publish/scan.hpp"

#include "publish/names.hpp"
#include "publish/paths.hpp"
#include "release/signature.hpp"

#include <algorithm>
#include <map>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;
using Reason = Refusal::Reason;

// Good for one run, since run moves the result out. It keeps references to the root and the
// exclusions, so both must outlive it.
class Walk {
  public:
    Walk(const fs::path& root, const Exclusions& exclusions)
        : root_(root), exclusions_(exclusions) {
        // One flag per glob, at the index that matchingGlob returns.
        scan_.globUsed.assign(exclusions.globs().size(), false);
    }

    std::expected<Scan, Error> run() {
        std::error_code ec;
        // Must be set before the walk starts: link compares targets with it, and the content path
        // of each regular file is built on it.
        canonicalRoot_ = fs::canonical(root_, ec);
        if (ec)
            return std::unexpected(fileError(root_, ec));
        if (auto walked = folder(root_, ""); !walked)
            return std::unexpected(walked.error());
        // Files refused through the same part share one entry: 40 files under a folder "my art"
        // give a single refusal with a count of 40.
        for (const auto& [subject, files] : badNames_)
            scan_.refusals.push_back(Refusal{subject, Reason::name, files, {}});
        // Directory order is unspecified, so these lists are sorted to read the same on every run;
        // scan_.files stays in the order of the walk.
        std::ranges::sort(scan_.refusals, {}, &Refusal::subject);
        std::ranges::sort(scan_.skipped);
        return std::move(scan_);
    }

  private:
    // `prefix` is this folder's path below the root, empty for the root itself: prefix "a" and
    // name "b.png" make "a/b.png".
    std::expected<void, Error> folder(const fs::path& path, const std::string& prefix) {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        // A failed open or increment sets `ec` and ends the loop, and the check after it reports
        // the error. Without that check a half-read folder would pass as complete.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const std::string name = entry.path().filename().string();
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            // Globs come before every other test, so an excluded entry is never entered, refused
            // or listed as skipped, and its glob counts as used.
            if (const auto glob = exclusions_.matchingGlob(relative)) {
                scan_.globUsed[*glob] = true;
                continue;
            }
            // Looks at the entry itself and not at what it links to; otherwise a link to a folder
            // would be walked like a real one.
            std::error_code statError;
            const fs::file_status status = entry.symlink_status(statError);
            if (statError)
                return std::unexpected(fileError(entry.path(), statError));
            if (skippedName(name)) {
                scan_.skipped.push_back(fs::is_directory(status) ? relative + "/" : relative);
                continue;
            }
            if (fs::is_directory(status)) {
                if (auto walked = folder(entry.path(), relative); !walked)
                    return walked;
            } else if (fs::is_regular_file(status)) {
                const auto size = entry.file_size(statError);
                if (statError)
                    return std::unexpected(fileError(entry.path(), statError));
                file(relative, entry.path(), size, canonicalRoot_ / relative);
            } else if (fs::is_symlink(status)) {
                link(relative, entry.path());
            } else {
                refuse(relative, Reason::notAFile);
            }
        }
        if (ec)
            return std::unexpected(fileError(path, ec));
        return {};
    }

    // A link to a file inside the game folder publishes that file's contents under the
    // link's own name. Anything else would publish what the folder does not hold, or the
    // same files twice (a link to a folder, perhaps one above itself).
    void link(const std::string& relative, const fs::path& path) {
        std::error_code ec;
        // Resolves the whole chain of links, and fails when the target is missing or the links
        // form a loop.
        const fs::path target = fs::canonical(path, ec);
        if (ec)
            return refuse(relative, Reason::danglingLink);
        // Both paths are canonical, so neither ".." nor a further link can make an outside target
        // look inside.
        if (!inside(target, canonicalRoot_))
            return refuse(relative, Reason::linkOutside, target.string());
        // An error here leaves a status that is neither folder nor regular file, so the link is
        // refused as notAFile below.
        const fs::file_status status = fs::status(target, ec);
        if (fs::is_directory(status))
            return refuse(relative, Reason::linkToFolder);
        if (!fs::is_regular_file(status))
            return refuse(relative, Reason::notAFile);
        const auto size = fs::file_size(target, ec);
        if (ec)
            return refuse(relative, Reason::danglingLink);
        // The link stays the source named in messages, while the bytes come from the resolved
        // target.
        file(relative, path, size, target);
    }

    // `content` holds no link: the walk enters no link to a folder, and a link to a file is
    // read at its canonical target.
    void file(const std::string& relative, const fs::path& path, std::uint64_t size,
              fs::path content) {
        // An empty part means the launcher takes the name. Otherwise only a count is kept, which
        // run turns into a refusal.
        if (const std::string part = refusedPart(relative); !part.empty()) {
            ++badNames_[part];
            return;
        }
        // Compares the whole relative path, so "data/version.json" is still published.
        if (relative == "version.json" || relative == release::signatureFileName)
            return refuse(relative, Reason::manifestClash);
        scan_.files.push_back(GameFile{relative, path, size, std::move(content)});
    }

    void refuse(const std::string& relative, Reason reason, std::string target = {}) {
        scan_.refusals.push_back(Refusal{relative, reason, 1, std::move(target)});
    }

    const fs::path& root_;
    const Exclusions& exclusions_;
    fs::path canonicalRoot_;
    Scan scan_;
    std::map<std::string, std::size_t> badNames_; // refused part -> files refused through it
};

} // namespace

// The Walk lives only for this expression, so the references it keeps stay valid throughout.
std::expected<Scan, Error> scanGame(const fs::path& gameDir, const Exclusions& exclusions) {
    return Walk(gameDir, exclusions).run();
}

std::string describeSkip(const std::string& skipped) {
    return displayName(skipped) + ": a name beginning with \".\" is no game file";
}

std::string describe(const Refusal& refusal) {
    std::string text = displayName(refusal.subject);
    switch (refusal.reason) {
    case Reason::name:
        // The trailing "/" tells a folder from a file. "my art/" with one file reads "(1 file in
        // it): a folder name"; a refused file name gets no count.
        if (refusal.subject.ends_with('/'))
            text += " (" + std::to_string(refusal.files) +
                    (refusal.files == 1 ? " file" : " files") + " in it): a folder name";
        else
            text += ": a name";
        return text + " the launcher refuses (names hold only A-Z a-z 0-9 _ - ., none "
                      "begins with \".\", no \"..\")";
    case Reason::linkOutside:
        return text + ": a symbolic link that leads out of GAME_DIR, to " +
               displayName(refusal.target);
    case Reason::linkToFolder:
        return text + ": a symbolic link to a folder (not followed)";
    case Reason::danglingLink:
        return text + ": a symbolic link that leads to nothing";
    case Reason::notAFile:
        return text + ": not a file";
    case Reason::manifestClash:
        return text + ": the manifest or its signature is written under this name";
    }
    // Each case above returns, so this is reached only by a value outside the enumerators.
    return text;
}

} // namespace vantorix::publish
