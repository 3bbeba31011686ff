#include "updater/fetch/transfer.hpp"

#include "net/content_range.hpp"
#include "updater/fetch/errors.hpp"
#include "release/manifest.hpp"
#include "release/paths.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace vantorix::updater {
namespace {

// A transfer's share of the rate limit: the limit split evenly between as many transfers as
// may run at once, never below one byte a second; 0 for none.
std::uint64_t perTransfer(const net::TransferLimits& limits) {
    if (limits.bytesPerSecond == 0)
        return 0;
    const auto atOnce = std::max<std::size_t>(1, std::max(limits.transfers, limits.streams));
    return std::max<std::uint64_t>(1, limits.bytesPerSecond / atOnce);
}

} // namespace

std::expected<std::unique_ptr<Transfer>, Error> Transfer::begin(const DownloadJob& job,
                                                                const std::string& path,
                                                                DiskBudget& budget,
                                                                const std::stop_token& stop) {
    const auto listed = job.files.find(path);
    if (listed == job.files.end())
        return std::unexpected(badServerResponse(path));

    // The manifest path is appended exactly as it is: a base ending in "/" gives "//". A
    // release of objects names each file by its digest instead.
    std::string url = job.objects.empty()
                          ? job.source + path
                          : job.source + "/" + release::objectPath(job.objects, listed->second);
    net::http::Url parsed = net::http::parseUrl(url);
    if (!parsed)
        return std::unexpected(networkError(url + ": not a URL"));
    net::http::Easy easy = net::http::makeEasy();
    if (!easy)
        return std::unexpected(networkError(url + ": out of memory"));

    auto destination = release::locate(job.staging, path);
    if (auto made = job.fm.createFolder(destination.parent_path()); !made)
        return std::unexpected(std::move(made.error()));

    std::unique_ptr<Transfer> transfer(
        new Transfer(job, path, std::move(url), std::move(destination), listed->second, budget));
    if (auto opened = transfer->open(job.store, stop); !opened)
        return std::unexpected(std::move(opened.error()));
    transfer->parsedUrl_ = std::move(parsed);
    transfer->easy_ = std::move(easy);

    CURL* handle = transfer->easy_.get();
    net::http::applyCommonOptions(handle, transfer->url_);
    curl_easy_setopt(handle, CURLOPT_CURLU, transfer->parsedUrl_.get());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer->detail_);
    // "No data for the idle limit" fails the request: under one byte a second for that long
    // is as good as nothing. Waiting for the response counts as well. The library judges the
    // speed over its last few seconds, so right after a burst of data the limit strikes up
    // to about five seconds later than after a trickle.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(job.limits.idle.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(job.limits.connect.count()));
    // Under a rate limit the step's pacer holds every body back to it, files large and small
    // alike. Each connection gets a receive buffer of about a quarter second of its share, so
    // that a pause reaches the sender at once instead of a few megabytes being let through at
    // line rate first; that still leaves the window wide enough for the share across a long
    // round trip.
    if (const auto share = perTransfer(job.limits); share && job.pacer) {
        transfer->pacer_ = job.pacer;
        transfer->stop_ = stop;
        transfer->receiveBuffer_ =
            static_cast<int>(std::clamp<std::uint64_t>(share / 4, 16 * 1024, 4 << 20));
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, onSocket);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, transfer.get());
    }
    // The rest of a part kept from before, from its first missing byte; judgeResumption makes
    // sure that the answer is that.
    if (transfer->held_ > 0)
        curl_easy_setopt(handle, CURLOPT_RANGE, (std::to_string(transfer->held_) + "-").c_str());
    return transfer;
}

int Transfer::onSocket(void* self, curl_socket_t socket, curlsocktype purpose) noexcept {
    const int size = static_cast<Transfer*>(self)->receiveBuffer_;
    // Before the connection is made, so that the window it offers is the small one.
    if (purpose == CURLSOCKTYPE_IPCXN && size > 0)
        (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return CURL_SOCKOPT_OK;
}

std::expected<void, Error> Transfer::open(const DownloadStore* store, const std::stop_token& stop) {
    if (store) {
        auto part = store->open(digest_, hash_, stop);
        if (!part)
            return std::unexpected(std::move(part.error()));
        if (*part) {
            store_ = store;
            writing_ = store->part(digest_);
            file_ = std::move((*part)->file);
            held_ = (*part)->held;
            partIdentity_ = (*part)->identity;
            return {};
        }
    }
    writing_ = destination_;
    // A new name in the new folder: whatever may have it already is unlinked, not written
    // through.
    if (::unlink(writing_.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(platform::fileError(writing_, errno));
    file_.reset(
        ::open(writing_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file_)
        return std::unexpected(platform::fileError(writing_, errno));
    return {};
}

Transfer::Transfer(const DownloadJob& job, const std::string& path, std::string url,
                   std::filesystem::path destination, std::string digest, DiskBudget& budget)
    : fm_(job.fm), budget_(budget), path_(path), url_(std::move(url)),
      destination_(std::move(destination)), digest_(std::move(digest)) {}

constexpr bool Transfer::allowed(State from, State to) {
    switch (from) {
    case State::requesting:
        return to != State::requesting;
    case State::refetching:
        // Nothing is held any more: there is no range to judge, and no second refetch.
        return to != State::requesting && to != State::refetching && to != State::heldWhole &&
               to != State::rangeRefused;
    case State::receiving:
        return to == State::overLimit || to == State::noSpace || to == State::writeFailed ||
               to == State::refetching || to == State::verified || to == State::failed;
    case State::heldWhole:
        return to == State::verified || to == State::refetching || to == State::failed;
    case State::rangeRefused:
        return to == State::refetching || to == State::failed;
    case State::rejected:
    case State::overLimit:
    case State::noSpace:
    case State::writeFailed:
    case State::verified: // discarded after all, as a patch's transfer is
        return to == State::failed;
    case State::failed:
        return false;
    }
    return false;
}

void Transfer::enter(State next) noexcept {
    assert(allowed(state_, next));
    state_ = next;
}

bool Transfer::cutShort(State why) noexcept {
    enter(why);
    return false;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    const std::size_t length = size * count;
    if (auto* pacer = static_cast<Transfer*>(self)->pacer_)
        pacer->take(length, static_cast<Transfer*>(self)->stop_);
    const bool kept = static_cast<Transfer*>(self)->receive(std::as_bytes(std::span(data, length)));
    return kept ? length : 0;
}

bool Transfer::receive(std::span<const std::byte> bytes) noexcept {
    // The multi handle's thread runs every transfer, and so every body callback.
    assert(std::this_thread::get_id() == owner_);
    if (state_ == State::requesting || state_ == State::refetching) {
        // Bodies of redirects that are followed never reach this callback, so the first
        // piece belongs to the final response. Anything but 200 (or, resuming, the 206 that
        // headEnded accepted) is refused at once rather than written and thrown away.
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != wanted())
            return cutShort(State::rejected);
        enter(State::receiving);
    }
    if (limit_ && held_ + static_cast<std::uint64_t>(received_) + bytes.size() > *limit_)
        return cutShort(State::overLimit);
    // Without a length, or past it, each piece is claimed as it comes: a body that never ends
    // stops at the reserve.
    if (written_ + bytes.size() > claimed_ && !makeRoom(written_ + bytes.size() - claimed_))
        return false;
    hash_.update(bytes);
    received_ += static_cast<std::int64_t>(bytes.size());
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            writeError_ = errno;
            return cutShort(State::writeFailed);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
        budget_.wrote(static_cast<std::uint64_t>(n));
    }
    return true;
}

std::optional<std::int64_t> Transfer::length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return std::nullopt;
    return static_cast<std::int64_t>(length);
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count,
                               void* self) noexcept {
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // The blank line that ends a response's head: the length is known, no body has come.
    if (line != "\r\n" && line != "\n") {
        static_cast<Transfer*>(self)->headerLine(line);
        return length;
    }
    return static_cast<Transfer*>(self)->headEnded() ? length : 0;
}

void Transfer::headerLine(std::string_view line) noexcept {
    if (held_ == 0)
        return;
    // Each head begins with its status line; a Content-Range counts only in its own head.
    if (line.starts_with("HTTP/")) {
        contentRange_.clear();
        return;
    }
    constexpr std::string_view name = "content-range:";
    if (line.size() < name.size())
        return;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return;
    line.remove_prefix(name.size());
    while (line.ends_with('\n') || line.ends_with('\r'))
        line.remove_suffix(1);
    try {
        contentRange_.assign(line);
    } catch (...) {
        contentRange_.clear(); // judged as no Content-Range at all
    }
}

bool Transfer::judgeResumption(long status) noexcept {
    const auto range = net::parseContentRange(contentRange_);
    switch (status) {
    case 206:
        if (range && net::continues(*range, held_))
            return true;
        break;
    case 200:
        // A server that ignores ranges sends the whole file: it is taken from its first byte.
        return startOver() || cutShort(State::writeFailed);
    case 416:
        // Nothing is left to send when the part already held every byte (the previous
        // transfer was cut off just before it was judged); finish checks its digest.
        if (range && !range->satisfied && range->length == held_)
            return cutShort(State::heldWhole);
        break;
    default:
        // Redirects come before the answer itself; any other status fails the file as it
        // would fail a whole one.
        return true;
    }
    return cutShort(State::rangeRefused);
}

bool Transfer::startOver() noexcept {
    if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) {
        writeError_ = errno;
        return false;
    }
    try {
        hash_ = release::Sha256();
    } catch (...) {
        writeError_ = ENOMEM;
        return false;
    }
    budget_.release(claimed_ - std::min(claimed_, written_));
    held_ = claimed_ = written_ = 0;
    received_ = 0;
    return true;
}

bool Transfer::headEnded() noexcept {
    assert(std::this_thread::get_id() == owner_);
    // Heads of redirects and interim answers pass; only the file's own answer has a length
    // to claim, once.
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (held_ > 0 && !judgeResumption(status))
        return false;
    if (status != wanted() || claimed_ > 0)
        return true;
    // An announced length is claimed whole before anything is written, so that a file that
    // cannot fit fails before it takes any room.
    curl_off_t announced = -1;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (limit_ && announced > 0 && held_ + static_cast<std::uint64_t>(announced) > *limit_)
        return cutShort(State::overLimit);
    return announced <= 0 || makeRoom(static_cast<std::uint64_t>(announced));
}

bool Transfer::makeRoom(std::size_t length) noexcept {
    try {
        if (auto room = budget_.claim(length); !room) {
            spaceError_ = std::move(room.error());
            return cutShort(State::noSpace);
        }
    } catch (...) {
        writeError_ = ENOMEM;
        return cutShort(State::writeFailed);
    }
    claimed_ += length;
    return true;
}

std::expected<void, Error> Transfer::finish(CURLcode result) {
    assert(std::this_thread::get_id() == owner_);
    assert(state_ != State::verified && state_ != State::failed);
    const auto fail = [this](Error error, bool resumable = false) {
        drop(resumable);
        enter(State::failed);
        return std::unexpected(std::move(error));
    };
    // A resumed file that the server did not carry on is fetched again whole: the bytes held
    // may be what was wrong. Once, since a whole file holds nothing from before.
    const auto refetch = [&](Error error) {
        if (held_ == 0 || !startOver())
            return fail(std::move(error));
        curl_easy_setopt(easy_.get(), CURLOPT_RANGE, nullptr);
        enter(State::refetching);
        return std::unexpected(std::move(error));
    };
    switch (state_) {
    case State::heldWhole:
        // Nothing more came for the bytes held: their digest decides.
        return hash_.finish() == digest_ ? settle() : refetch(badServerResponse(path_));
    case State::rangeRefused:
        return refetch(badServerResponse(path_));
    case State::rejected:
        return fail(badServerResponse(path_));
    case State::overLimit:
        return fail(Error{Error::Kind::badServerResponse,
                          path_ + ": larger than " + std::to_string(*limit_) + " bytes, refused"});
    case State::noSpace:
        // Cut short without a fault in the bytes: a part worth resuming stays.
        return fail(std::move(*spaceError_), true);
    case State::writeFailed:
        return fail(platform::fileError(writing_, writeError_));
    case State::requesting:
    case State::refetching:
    case State::receiving:
    case State::verified:
    case State::failed:
        break;
    }
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK) {
        // The library refuses a reply that is not HTTP (no status line, or an unknown
        // version) before any body arrives. It is the server's answer that is wrong, not the
        // transport, as long as a connection was made and no status was read.
        const char* ip = nullptr;
        curl_easy_getinfo(easy_.get(), CURLINFO_PRIMARY_IP, &ip);
        const bool answered = ip && *ip;
        if ((result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_WEIRD_SERVER_REPLY) &&
            status == 0 && answered)
            return fail(badServerResponse(path_));
        return fail(networkError(url_ + ": " + net::http::describe(result, detail_)), true);
    }
    if (status != wanted() || hash_.finish() != digest_)
        return refetch(badServerResponse(path_));
    return settle();
}

std::expected<void, Error> Transfer::settle() {
    // A full disk can surface only here on some file systems.
    if (::close(file_.release()) != 0) {
        const int error = errno;
        drop(false);
        enter(State::failed);
        return std::unexpected(platform::fileError(writing_, error));
    }
    budget_.release(claimed_ - std::min(claimed_, written_));
    claimed_ = written_;
    // A store failure leaves the verified part where it is, for the next try to judge.
    if (store_)
        if (auto kept = store_->keep(digest_, partIdentity_, destination_); !kept) {
            enter(State::failed);
            return kept;
        }
    enter(State::verified);
    return {};
}

void Transfer::discard() {
    // finish() has already removed the file, or kept the part.
    if (state_ == State::failed)
        return;
    // Bytes that were not the file, or that could not be written, are not worth resuming.
    drop(state_ != State::rejected && state_ != State::overLimit && state_ != State::rangeRefused &&
         state_ != State::writeFailed);
    enter(State::failed);
}

void Transfer::drop(bool resumable) {
    budget_.release(claimed_ - std::min(claimed_, written_));
    claimed_ = written_;
    file_.reset();
    // A part is kept to be resumed only when its bytes are worth a range request and are known
    // to begin one file of a known size: the answer announced its length, or added nothing to
    // the bytes held. A body without end leaves nothing behind.
    const bool bounded = written_ == 0 || length().has_value();
    if (!resumable || !store_ || !bounded || held_ + written_ < DownloadStore::resumeFrom)
        (void)fm_.remove(writing_);
}

} // namespace vantorix::updater
