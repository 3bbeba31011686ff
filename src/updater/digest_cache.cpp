/*
 * Keeps path-to-digest records in memory and moves them to and from a text file. The constructor
 * loads the whole file into text_, and parseRecords fills records_ with keys that view that text;
 * paths added later live in added_. Updater::changed loads one cache, fills a second during its
 * check, and saves the second only when sameAs finds a difference. save writes the layout
 * parseRecords reads, so the two must change together. After construction, every access to
 * records_ holds mutex_.
 */
#include "updater/digest_cache.hpp"

#include "release/digest.hpp"

#include "platform/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorix::updater {
namespace {

namespace fs = std::filesystem;

// The first line of a record file. A file that starts otherwise is not ours, or of another
// layout, and is ignored whole.
constexpr std::string_view kHeader = "vantorix digests 1\n";
// Must equal the size of Record::digest, since parseRecords copies up to this many characters into
// that array.
constexpr std::size_t kDigestLength = 64;

// Takes one number and the space after it off the front: "10 20 /a" gives 10 and leaves "20 /a". A
// field such as "12x" or one too large for Number fails, and line then stays as it was.
template <typename Number> bool parse(std::string_view& line, Number& value) {
    const auto end = line.find(' ');
    if (end == std::string_view::npos)
        return false;
    const auto field = line.substr(0, end);
    const auto [rest, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc{} || rest != field.data() + field.size())
        return false;
    line.remove_prefix(end + 1);
    return true;
}

// write() may accept only part of the text, so the loop drops what was taken and offers the rest;
// an interrupted call is simply repeated.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

// One record per line: "DIGEST SIZE MTIME CTIME INODE DEVICE PATH", the path last, as it may
// hold spaces. A path with a line break is never recorded.
DigestCache::DigestCache(const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test on the opened
    // descriptor then turns away.
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero here means the file shrank after fstat, so the cache stays empty rather than
        // parsing a half-filled buffer.
        if (n <= 0)
            return;
        filled += static_cast<std::size_t>(n);
    }
    // The keys point into the text, which saves a copy of every path.
    text_ = std::move(text);
    // Any line that is not a whole record (one cut short among them) discards every record.
    if (!parseRecords(text_)) {
        // The keys view text_, so the records go before the text does.
        records_.clear();
        text_.clear();
    }
}

bool DigestCache::parseRecords(std::string_view rest) {
    if (!rest.starts_with(kHeader))
        return false;
    rest.remove_prefix(kHeader.size());
    // About 150 bytes a record.
    records_.reserve(rest.size() / 128);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos)
            return false;
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        Record record;
        const auto digest = line.substr(0, std::min(line.size(), kDigestLength));
        line.remove_prefix(digest.size());
        // A digest longer than 64 characters fails here, because its 65th character stands where
        // the space must be.
        if (!release::isDigestText(digest) || !line.starts_with(' '))
            return false;
        line.remove_prefix(1);
        auto& id = record.identity;
        // Same field order as in save. What is left after five numbers is the path: "10 20 30 40
        // 50 /a b" gives device 50 and path "/a b".
        if (!parse(line, id.size) || !parse(line, id.modifiedNanoseconds) ||
            !parse(line, id.changedNanoseconds) || !parse(line, id.inode) ||
            !parse(line, id.device) || line.empty())
            return false;
        std::copy(digest.begin(), digest.end(), record.digest.begin());
        // When a path is listed twice, the later line wins.
        records_.insert_or_assign(line, record);
    }
    return true;
}

// Returns a copy, because remember may overwrite the record once the lock is released.
std::optional<std::string> DigestCache::find(const fs::path& path,
                                             const platform::FileIdentity& identity) const {
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(path.native());
    if (found == records_.end() || found->second.identity != identity)
        return std::nullopt;
    return std::string(found->second.text());
}

void DigestCache::visitHolding(
    const std::unordered_set<std::string_view>& wanted,
    const std::function<void(std::string_view, const platform::FileIdentity&, std::string_view)>&
        visit) const {
    // Held while visit runs, so visit must not call back into this cache: the mutex is not
    // recursive.
    const std::lock_guard lock(mutex_);
    for (const auto& [path, record] : records_)
        if (wanted.contains(record.text()))
            visit(path, record.identity, record.text());
}

bool DigestCache::holds(const std::string& path, const platform::FileIdentity& identity,
                        std::string_view digest) const {
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(path);
    return found != records_.end() && found->second.identity == identity &&
           found->second.text() == digest;
}

void DigestCache::remember(const fs::path& path, const platform::FileIdentity& identity,
                           std::string digest) {
    // A line break in a path would split its record in two, and the next load would then discard
    // the whole file.
    if (path.native().find('\n') != std::string::npos || !release::isDigestText(digest))
        return;
    const std::lock_guard lock(mutex_);
    Record record{identity, {}};
    std::copy(digest.begin(), digest.end(), record.digest.begin());
    // A known path keeps its key and only its record changes, so repeated calls add nothing to
    // added_.
    if (const auto found = records_.find(path.native()); found != records_.end()) {
        found->second = record;
        return;
    }
    // The deque never moves its existing strings when it grows at the end, so keys viewing them
    // stay valid; a vector would break them.
    records_.emplace(added_.emplace_back(path.native()), record);
}

void DigestCache::forgetUnder(const fs::path& folder) {
    // Joining with "" adds the trailing separator, so "/data/game" drops "/data/game/a" but not
    // "/data/game.old/a".
    const std::string prefix = (folder / "").native();
    const std::lock_guard lock(mutex_);
    std::erase_if(records_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

bool DigestCache::save(const fs::path& file) const {
    std::string text(kHeader);
    {
        // The lock covers only the building of the text, so other threads don't wait for the disk.
        const std::lock_guard lock(mutex_);
        text.reserve(kHeader.size() + records_.size() * 160);
        for (const auto& [path, record] : records_) {
            const auto& id = record.identity;
            text += record.text();
            for (const auto& field :
                 {std::to_string(id.size), std::to_string(id.modifiedNanoseconds),
                  std::to_string(id.changedNanoseconds), std::to_string(id.inode),
                  std::to_string(id.device), std::string(path)}) {
                text += ' ';
                text += field;
            }
            text += '\n';
        }
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // In the same folder as the target, so the rename stays within one file system and replaces
    // the old file in one step.
    const fs::path temporary = file.native() + ".tmp";
    {
        // Left over from an earlier write, or planted: only the name goes, never what a link
        // there leads to.
        ::unlink(temporary.c_str());
        const platform::UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        // On the disk before the rename, so that a power cut never leaves a record whose name
        // is new and whose contents are not.
        if (!fd || !writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
            fs::remove(temporary, ec);
            return false;
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        fs::remove(temporary, ec);
        return false;
    }
    // Syncing the folder puts the rename itself on the disk; the earlier fsync covered only the
    // contents.
    const platform::UniqueFd folder(
        ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && ::fsync(folder.get()) == 0;
}

bool DigestCache::sameAs(const DigestCache& other) const {
    // Locks both without a deadlock, even if another thread compares the same two caches the other
    // way round.
    const std::scoped_lock lock(mutex_, other.mutex_);
    if (records_.size() != other.records_.size())
        return false;
    // With equal counts and unique paths, finding each record of one side in the other is enough;
    // no second pass is needed.
    for (const auto& [path, record] : records_) {
        const auto found = other.records_.find(path);
        if (found == other.records_.end() || found->second.identity != record.identity ||
            found->second.digest != record.digest)
            return false;
    }
    return true;
}

std::size_t DigestCache::size() const {
    const std::lock_guard lock(mutex_);
    return records_.size();
}

} // namespace vantorix::updater
