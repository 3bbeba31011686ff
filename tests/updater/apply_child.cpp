// Runs one update in a process of its own, so that the crash tests can kill it part-way:
//   updater_apply_child BUNDLED DIR SOURCE MANIFEST EXECUTABLE [DIE_BEFORE]
// MANIFEST is a manifest document on disk; EXECUTABLE the file whose stamp marks the build.
// With DIE_BEFORE = n the process kills itself with SIGKILL just before its n-th file-system
// operation that changes something (remove, create folder, copy, share, move, write).
// Exits 0 when the update went live, 1 when it failed, 2 on bad usage.
#include "platform/file_manager.hpp"
#include "release/manifest.hpp"
#include "updater/updater.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/prctl.h>

namespace {

namespace fs = std::filesystem;
using vantorix::platform::Error;
using vantorix::platform::FileManager;

class DyingFiles : public FileManager {
  public:
    explicit DyingFiles(long dieBefore) : dieBefore_(dieBefore) {}

    std::expected<void, Error> remove(const fs::path& path) const override {
        tick();
        return FileManager::remove(path);
    }
    std::expected<void, Error> createFolder(const fs::path& path) const override {
        tick();
        return FileManager::createFolder(path);
    }
    std::expected<void, Error> copy(const fs::path& from, const fs::path& to) const override {
        tick();
        return FileManager::copy(from, to);
    }
    std::expected<void, Error> link(const fs::path& from, const fs::path& to) const override {
        tick();
        return FileManager::link(from, to);
    }
    std::expected<void, Error> link(const vantorix::platform::UniqueFd& source,
                                    const fs::path& from, const fs::path& to) const override {
        tick();
        return FileManager::link(source, from, to);
    }
    std::expected<void, Error> move(const fs::path& from, const fs::path& to) const override {
        tick();
        return FileManager::move(from, to);
    }
    std::expected<void, Error> write(const fs::path& path, Bytes bytes) const override {
        tick();
        return FileManager::write(path, bytes);
    }

  private:
    void tick() const {
        if (++count_ == dieBefore_)
            std::raise(SIGKILL);
    }
    const long dieBefore_;
    mutable std::atomic<long> count_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: updater_apply_child BUNDLED DIR SOURCE MANIFEST EXECUTABLE "
                     "[DIE_BEFORE]\n";
        return 2;
    }
    // Never outlive the test that started this process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);

    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream document;
    document << in.rdbuf();
    const auto manifest = vantorix::release::parseManifest(document.str());
    if (!manifest) {
        std::cerr << "not a manifest: " << argv[4] << "\n";
        return 2;
    }
    const long dieBefore = argc == 7 ? std::stol(argv[6]) : 0;
    const vantorix::updater::Updater updater(argv[1], argv[2], argv[3],
                                             std::make_shared<DyingFiles>(dieBefore), argv[5]);
    // As the launcher installs a release: with the document it fetched, which the swap keeps.
    const vantorix::release::Release release(*manifest, document.str(), std::nullopt);
    const auto result = updater.apply(release, *updater.changed(*manifest), {});
    if (!result) {
        std::cerr << result.error().description << "\n";
        return 1;
    }
    return 0;
}
