#include "publish/folder_destination.hpp"

#include "publish/output_file.hpp"

#include <set>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;

class OutputSink : public FileSink {
  public:
    explicit OutputSink(OutputFile file) : file_(std::move(file)) {}
    std::expected<void, platform::Error> write(std::span<const std::byte> bytes) override {
        return file_.write(bytes);
    }
    std::expected<void, platform::Error> commit() override { return file_.commit(); }

  private:
    OutputFile file_;
};

} // namespace

std::expected<void, platform::Error>
FolderDestination::makeFolders(const std::vector<std::string>& relatives) {
    std::error_code ec;
    std::set<fs::path> folders{folder_};
    for (const std::string& relative : relatives)
        folders.insert((folder_ / relative).parent_path());
    for (const fs::path& folder : folders)
        if (fs::create_directories(folder, ec); ec)
            return std::unexpected(
                platform::Error{platform::Error::Kind::fileSystem,
                                "cannot create " + folder.string() + ": " + ec.message()});
    return {};
}

std::expected<std::unique_ptr<FileSink>, platform::Error>
FolderDestination::sinkWhileHashing(const std::string& relative) {
    auto file = OutputFile::create(folder_ / relative);
    if (!file)
        return std::unexpected(file.error());
    return std::make_unique<OutputSink>(std::move(*file));
}

std::expected<void, platform::Error> FolderDestination::put(std::span<const Upload> files,
                                                            StoreProgress&, std::stop_token) {
    // Every file was written while it was read for its digest, and a file is sent only once.
    if (!files.empty())
        return std::unexpected(platform::Error{platform::Error::Kind::fileSystem,
                                               "internal error: " + files.front().relative +
                                                   " was not written while it was hashed"});
    return {};
}

std::expected<void, platform::Error> FolderDestination::put(std::string_view relative,
                                                            std::string_view bytes,
                                                            std::string_view, std::string_view,
                                                            std::stop_token) {
    return replaceFile(folder_ / relative, bytes);
}

std::expected<void, platform::Error> FolderDestination::remove(std::string_view relative,
                                                               std::stop_token) {
    std::error_code ec;
    fs::remove(folder_ / relative, ec);
    if (ec)
        return std::unexpected(platform::fileError(folder_ / relative, ec));
    return {};
}

} // namespace vantorix::publish
