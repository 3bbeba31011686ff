#include "publish/folder_destination.hpp"

#include "publish/hashing.hpp"
#include "publish/output_file.hpp"
#include "publish/progress.hpp"

#include "platform/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;

class OutputSink : public FileSink {
  public:
    explicit OutputSink(OutputFile file) : file_(std::move(file)) {}
    Result<void> write(std::span<const std::byte> bytes) override { return file_.write(bytes); }
    Result<void> commit() override { return file_.commit(); }

  private:
    OutputFile file_;
};

Result<std::unique_ptr<FileSink>> sinkAt(const fs::path& file) {
    auto output = OutputFile::create(file);
    if (!output)
        return std::unexpected(output.error());
    return std::make_unique<OutputSink>(std::move(*output));
}

} // namespace

Result<void> FolderDestination::open(const std::vector<std::string>& relatives) {
    std::error_code ec;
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
    StoredFiles stored{std::move(*digests), files.size(), 0, false};
    for (const GameFile& file : files)
        stored.sentBytes += file.size;
    return stored;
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
    const platform::UniqueFd fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0)
        return std::unexpected(fileError(folder_, errno));
    return {};
}

Result<void> FolderDestination::remove(std::string_view relative, std::stop_token) {
    std::error_code ec;
    fs::remove(folder_ / relative, ec);
    if (ec)
        return std::unexpected(fileError(folder_ / relative, ec));
    return {};
}

} // namespace vantorix::publish
