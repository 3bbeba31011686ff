/*
 * Keeps a release in a local folder, writing game files and objects through sinks that put a file
 * in place only on commit. storeFiles and storeObjects each give hashFiles a function that opens
 * the sink for a file, so a single read both hashes and copies it. storeFiles makes no folders and
 * needs open to have run first; storeObjects, create and put make their own. settle comes after
 * the writes it is to make durable.
 */
#include "publish/folder_destination.hpp"

#include "publish/hashing.hpp"
#include "publish/objects.hpp"
#include "publish/output_file.hpp"
#include "publish/progress.hpp"

#include "platform/unique_fd.hpp"
#include "release/digest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;

// Passes everything straight to the OutputFile, with no check of the content; ObjectSink is the
// variant that checks.
class OutputSink : public FileSink {
  public:
    explicit OutputSink(OutputFile file) : file_(std::move(file)) {}
    Result<void> write(std::span<const std::byte> bytes) override { return file_.write(bytes); }
    Result<void> commit() override { return file_.commit(); }

  private:
    OutputFile file_;
};

// An object: renamed into place only when the bytes written have the digest it is named by.
class ObjectSink : public FileSink {
  public:
    ObjectSink(OutputFile file, std::string digest, fs::path shown)
        : file_(std::move(file)), digest_(std::move(digest)), shown_(std::move(shown)) {}
    Result<void> write(std::span<const std::byte> bytes) override {
        // Hashes the very bytes being written, so the digest compared in commit is that of the
        // copy, not of a separate read of the source.
        sha_.update(bytes);
        return file_.write(bytes);
    }
    Result<void> commit() override {
        // On a mismatch this returns before file_.commit(), so the bytes never appear under the
        // object's name. finish ends the hash, so commit is for one call, after the last write.
        if (sha_.finish() != digest_)
            return std::unexpected(
                Error{Error::Kind::file,
                      shown_.string() + ": the file changed while it was being published"});
        return file_.commit();
    }

  private:
    OutputFile file_;
    std::string digest_;
    // The source file's path, for the error message: the object's own path would not tell the user
    // which game file changed.
    fs::path shown_;
    release::Sha256 sha_;
};

// Makes no folder: the parent of `file` has to exist by now, through open for storeFiles and
// through create for single files.
Result<std::unique_ptr<FileSink>> sinkAt(const fs::path& file) {
    auto output = OutputFile::create(file);
    if (!output)
        return std::unexpected(output.error());
    return std::make_unique<OutputSink>(std::move(*output));
}

} // namespace

Result<void> FolderDestination::open(const std::vector<std::string>& relatives) {
    std::error_code ec;
    // Starts with the root, so that it is made even when `relatives` is empty. Being a set, it
    // holds a folder shared by many files once.
    std::set<fs::path> folders{folder_};
    for (const std::string& relative : relatives)
        folders.insert((folder_ / relative).parent_path());
    for (const fs::path& folder : folders)
        if (fs::create_directories(folder, ec); ec)
            return std::unexpected(
                Error{Error::Kind::file, "cannot create " + folder.string() + ": " + ec.message()});
    return {};
}

Result<StoredFiles> FolderDestination::storeFiles(const std::vector<GameFile>& files,
                                                  const Published&, Interrupts& interrupts) {
    const SinkFor sinkFor = [&](const GameFile& file) { return sinkAt(folder_ / file.relative); };
    auto digests = hashFiles(files, sinkFor, interrupts, ProgressDisplay(outputIsTerminal()));
    if (!digests)
        return std::unexpected(digests.error());
    // Every file counts as sent, since none is skipped here. The byte total comes from the sizes
    // in `files`, not from a count of what was written, and no pending list is ever made, hence
    // the false.
    StoredFiles stored{std::move(*digests), files.size(), 0, false};
    for (const GameFile& file : files)
        stored.sentBytes += file.size;
    return stored;
}

Result<ObjectSizes> FolderDestination::storedObjects(std::stop_token) {
    ObjectSizes stored;
    std::error_code ec;
    const fs::path objects = folder_ / objectFolder;
    // Errors of the outer listing end the loop and are reported below. Those inside one group stay
    // in `inner`: a stray plain file directly under the object folder cannot be listed, and the
    // walk just moves on to the next entry.
    for (fs::directory_iterator group(objects, ec), end; !ec && group != end; group.increment(ec)) {
        std::error_code inner;
        for (fs::directory_iterator it(group->path(), inner); !inner && it != end;
             it.increment(inner)) {
            // Rebuilt with "/" in the form objectPath gives, such as "objects/ab/ab12...", so that
            // the keys can be compared with it. objectFolder brings its own trailing "/".
            const std::string relative = std::string(objectFolder) +
                                         group->path().filename().string() + "/" +
                                         it->path().filename().string();
            if (!objectDigest(relative) || !it->is_regular_file(inner))
                continue;
            if (const auto size = it->file_size(inner); !inner)
                stored.emplace(relative, size);
        }
    }
    // No object folder yet, as before the first release of objects, means an empty result and not
    // an error.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(fileError(objects, ec));
    return stored;
}

Result<StoredObjects> FolderDestination::storeObjects(const std::vector<GameFile>& files,
                                                      const std::vector<std::string>& digests,
                                                      const Published&,
                                                      const std::optional<std::set<std::string>>&,
                                                      Interrupts& interrupts) {
    // Reading the folder costs little, and it also finds what someone removed by hand.
    const auto stored =
        interrupts.runStep([&](std::stop_token stop) { return storedObjects(stop); });
    if (!stored)
        return std::unexpected(stored.error());
    // Each missing content once, named by its object path, with the digest it must have.
    std::vector<GameFile> missing;
    // Lets the sink find the expected digest, as it is handed only a GameFile. Filled completely
    // before hashFiles starts, and only read from then on.
    std::map<std::string, std::string> digestOf;
    StoredObjects result;
    std::error_code ec;
    // Each index serves both `files` and `digests`, which therefore have to be in the same order.
    for (const std::size_t i : missingObjects(files, digests, *stored)) {
        // A copy with only `relative` changed: `source` still points at the game file to read,
        // while `relative` now says where the object goes.
        GameFile object = files[i];
        object.relative = objectPath(digests[i]);
        if (fs::create_directories((folder_ / object.relative).parent_path(), ec); ec)
            return std::unexpected(fileError((folder_ / object.relative).parent_path(), ec));
        digestOf.emplace(object.relative, digests[i]);
        result.sentBytes += object.size;
        missing.push_back(std::move(object));
    }
    result.sentObjects = missing.size();
    if (missing.empty())
        return result;
    const SinkFor sinkFor = [&](const GameFile& object) -> Result<std::unique_ptr<FileSink>> {
        auto output = OutputFile::create(folder_ / object.relative);
        if (!output)
            return std::unexpected(output.error());
        return std::make_unique<ObjectSink>(std::move(*output), digestOf.at(object.relative),
                                            object.source);
    };
    // The digests returned are not needed, since each ObjectSink has compared its own. After a
    // failure, objects already committed stay; the next run finds them through storedObjects and
    // does not write them again.
    if (auto copied = hashFiles(missing, sinkFor, interrupts, ProgressDisplay(outputIsTerminal()));
        !copied)
        return std::unexpected(copied.error());
    return result;
}

Result<std::optional<std::string>> FolderDestination::fetch(std::string_view relative,
                                                            std::stop_token) {
    const fs::path file = folder_ / relative;
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        std::error_code ec;
        // Only a definite "not there" gives nothing. When the file exists but cannot be opened, or
        // its existence cannot be determined, the caller gets an error and cannot mistake it for a
        // first publish.
        if (!fs::exists(file, ec) && !ec)
            return std::nullopt;
        return std::unexpected(
            fileError(file, ec ? ec : std::make_error_code(std::errc::io_error)));
    }
    std::ostringstream text;
    // An empty file sets the fail bit of `text`, not of `stream`, and so comes back as an empty
    // string, distinct from nothing.
    text << stream.rdbuf();
    if (stream.bad())
        return std::unexpected(fileError(file, std::make_error_code(std::errc::io_error)));
    return std::move(text).str();
}

Result<std::unique_ptr<FileSink>> FolderDestination::create(std::string_view relative,
                                                            std::string_view, std::stop_token) {
    const fs::path file = folder_ / relative;
    std::error_code ec;
    if (fs::create_directories(file.parent_path(), ec); ec)
        return std::unexpected(fileError(file.parent_path(), ec));
    return sinkAt(file);
}

Result<void> FolderDestination::put(std::string_view relative, std::string_view bytes,
                                    std::string_view, std::string_view, std::stop_token) {
    const fs::path file = folder_ / relative;
    std::error_code ec;
    if (fs::create_directories(file.parent_path(), ec); ec)
        return std::unexpected(fileError(file.parent_path(), ec));
    return replaceFile(file, bytes);
}

Result<void> FolderDestination::settle() {
    // syncfs needs an open descriptor and flushes the whole file system it lies on, so one call
    // covers every file written before it.
    const platform::UniqueFd fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0)
        return std::unexpected(fileError(folder_, errno));
    return {};
}

Result<void> FolderDestination::remove(std::string_view relative, std::stop_token) {
    std::error_code ec;
    // A file that is not there leaves `ec` clear, so removing it twice succeeds both times.
    fs::remove(folder_ / relative, ec);
    if (ec)
        return std::unexpected(fileError(folder_ / relative, ec));
    // An object's folder goes with its last object; one that still holds any stays.
    if (objectDigest(relative))
        fs::remove((folder_ / relative).parent_path(), ec);
    // An error from removing the parent folder is deliberately not looked at: fs::remove refuses a
    // folder that still has entries, which is the usual case while other objects share it.
    return {};
}

} // namespace vantorix::publish
