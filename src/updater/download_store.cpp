#include "updater/download_store.hpp"

#include "updater/errors.hpp"
#include "updater/sha.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantorix::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view partSuffix = ".part";

// Feeds the first `length` bytes of `fd` to `hash`; false when they cannot all be read or a
// stop request comes first. A part can be gigabytes: the request is looked at every piece.
bool hashBytes(int fd, std::uint64_t length, Sha256& hash, const std::stop_token& stop) {
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    for (std::uint64_t at = 0; at < length;) {
        if (stop.stop_requested())
            return false;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

bool DownloadStore::storable(std::string_view digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

fs::path DownloadStore::part(std::string_view digest) const {
    std::string name(digest);
    name += partSuffix;
    return folder_ / name;
}

std::expected<std::vector<std::string>, platform::Error>
DownloadStore::take(const std::map<std::string, std::string>& files,
                    const std::vector<std::string>& changed, const fs::path& staging,
                    const std::function<void(std::int64_t)>& progress,
                    const std::stop_token& stop) const {
    std::set<std::string, std::less<>> needed;
    for (const auto& path : changed)
        if (const auto found = files.find(path); found != files.end() && storable(found->second))
            needed.insert(found->second);
    keepOnly(needed);

    std::vector<std::string> left;
    std::map<std::string, bool, std::less<>> whole; // digest -> its entry matched
    std::int64_t taken = 0;
    for (const auto& path : changed) {
        const auto found = files.find(path);
        if (found == files.end() || !needed.contains(found->second)) {
            left.push_back(path);
            continue;
        }
        const std::string& digest = found->second;
        auto judged = whole.find(digest);
        if (judged == whole.end()) {
            const auto held = holds(digest, stop);
            if (!held)
                return std::unexpected(held.error());
            judged = whole.emplace(digest, *held).first;
        }
        if (!judged->second) {
            left.push_back(path);
            continue;
        }
        // Two paths with the same content share the one entry.
        const auto to = Updater::locate(staging, path);
        if (auto made = fm_.createFolder(to.parent_path()); !made)
            return std::unexpected(std::move(made.error()));
        if (auto shared = fm_.share(entry(digest), to); !shared)
            return std::unexpected(std::move(shared.error()));
        if (progress)
            progress(++taken);
    }
    return left;
}

std::expected<bool, platform::Error> DownloadStore::holds(const std::string& digest,
                                                          const std::stop_token& stop) const {
    const auto file = entry(digest);
    if (!fm_.exists(file))
        return false;
    // Hashed again every time rather than trusted from the digest record: an entry renamed
    // into place just before a power cut can keep its name, size and times while its blocks
    // never reached the disk. The cost follows the size of the update, not of the game.
    Sha256 hash;
    const auto read = fm_.readPieces(file, [&](platform::FileManager::Bytes piece) {
        hash.update(piece);
        return !stop.stop_requested();
    });
    if (stop.stop_requested())
        return std::unexpected(cancelled());
    if (read && hash.finish() == digest)
        return true;
    (void)fm_.remove(file);
    return false;
}

void DownloadStore::keepOnly(const std::set<std::string, std::less<>>& needed) const {
    std::error_code error;
    std::vector<fs::path> unwanted;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename();
        std::string_view name = file;
        if (name.ends_with(partSuffix))
            name.remove_suffix(partSuffix.size());
        if (!needed.contains(name))
            unwanted.push_back(it->path());
    }
    // Removed after the listing, which removal in the middle would disturb.
    for (const auto& item : unwanted)
        (void)fm_.remove(item);
}

std::expected<std::optional<DownloadStore::Part>, platform::Error>
DownloadStore::open(std::string_view digest, Sha256& hash, const std::stop_token& stop) const {
    if (!storable(digest) || !fm_.createFolder(folder_))
        return std::nullopt;
    const auto path = part(digest);
    Part opened{
        platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666))};
    // Two paths with the same content may be fetched at the same time; one of them writes
    // here, the other as if there were no store. The lock goes with the descriptor.
    struct stat st {};
    if (!opened.file || ::flock(opened.file.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::fstat(opened.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= resumeFrom && hashBytes(opened.file.get(), size, hash, stop)) {
        opened.held = size;
    } else if (stop.stop_requested()) {
        // Its bytes are still worth resuming next time.
        return std::unexpected(cancelled());
    } else {
        // Too short to be worth a range request, or unreadable: start from nothing. The hash
        // may have taken part of the bytes before a read failed.
        hash = Sha256();
        if (::ftruncate(opened.file.get(), 0) != 0)
            return std::nullopt;
    }
    if (::lseek(opened.file.get(), static_cast<off_t>(opened.held), SEEK_SET) < 0)
        return std::nullopt;
    return opened;
}

std::expected<void, platform::Error> DownloadStore::keep(std::string_view digest,
                                                         const fs::path& to) const {
    const auto kept = entry(digest);
    const auto verified = part(digest);
    if (fm_.exists(kept)) {
        // Another path with the same content was kept first: this copy serves its own path
        // and the store keeps the one entry.
        if (auto shared = fm_.share(verified, to); !shared)
            return shared;
        (void)fm_.remove(verified);
        return {};
    }
    if (auto moved = fm_.move(verified, kept); !moved)
        return moved;
    return fm_.share(kept, to);
}

void DownloadStore::clear() const {
    (void)fm_.remove(folder_);
}

} // namespace vantorix::updater
