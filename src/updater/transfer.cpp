#include "updater/transfer.hpp"

#include "updater/errors.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace vantorix::updater {
std::expected<std::unique_ptr<Transfer>, platform::Error>
Transfer::begin(const DownloadJob& job, const std::string& path, DiskBudget& budget) {
    const auto listed = job.files.find(path);
    if (listed == job.files.end())
        return std::unexpected(badServerResponse(path));

    // The manifest path is appended exactly as it is: a base ending in "/" gives "//".
    std::string url = job.source + path;
    http::Url parsed = http::parseUrl(url);
    if (!parsed)
        return std::unexpected(networkError(url + ": not a URL"));
    http::Easy easy = http::makeEasy();
    if (!easy)
        return std::unexpected(networkError(url + ": out of memory"));

    auto destination = Updater::locate(job.staging, path);
    if (auto made = job.fm.createFolder(destination.parent_path()); !made)
        return std::unexpected(std::move(made.error()));
    platform::UniqueFd file(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file)
        return std::unexpected(platform::fileError(destination, errno));

    std::unique_ptr<Transfer> transfer(
        new Transfer(job, path, std::move(url), std::move(destination), listed->second, budget));
    transfer->file_ = std::move(file);
    transfer->parsedUrl_ = std::move(parsed);
    transfer->easy_ = std::move(easy);

    CURL* handle = transfer->easy_.get();
    http::applyCommonOptions(handle);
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
    return transfer;
}

Transfer::Transfer(const DownloadJob& job, const std::string& path, std::string url,
                   std::filesystem::path destination, std::string digest, DiskBudget& budget)
    : fm_(job.fm), budget_(budget), path_(path), url_(std::move(url)),
      destination_(std::move(destination)), digest_(std::move(digest)) {}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    const std::size_t length = size * count;
    const bool kept = static_cast<Transfer*>(self)->receive(std::as_bytes(std::span(data, length)));
    return kept ? length : 0;
}

bool Transfer::receive(std::span<const std::byte> bytes) noexcept {
    // The multi handle's thread runs every transfer, and so every body callback.
    assert(std::this_thread::get_id() == owner_);
    if (!statusChecked_) {
        // Bodies of redirects that are followed never reach this callback, so the first
        // piece belongs to the final response. Anything but 200 is refused at once rather
        // than written and thrown away.
        statusChecked_ = true;
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            rejected_ = true;
            return false;
        }
    }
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
            return false;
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
    if (line != "\r\n" && line != "\n")
        return length;
    return static_cast<Transfer*>(self)->headEnded() ? length : 0;
}

bool Transfer::headEnded() noexcept {
    assert(std::this_thread::get_id() == owner_);
    // Heads of redirects and interim answers pass; only the file's own answer has a length
    // to claim, once.
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || claimed_ > 0)
        return true;
    // An announced length is claimed whole before anything is written, so that a file that
    // cannot fit fails before it takes any room.
    curl_off_t announced = -1;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    return announced <= 0 || makeRoom(static_cast<std::uint64_t>(announced));
}

bool Transfer::makeRoom(std::size_t length) noexcept {
    try {
        if (auto room = budget_.claim(length); !room) {
            spaceError_ = std::move(room.error());
            return false;
        }
    } catch (...) {
        writeError_ = ENOMEM;
        return false;
    }
    claimed_ += length;
    return true;
}

std::expected<void, platform::Error> Transfer::finish(CURLcode result) {
    assert(std::this_thread::get_id() == owner_);
    const auto fail = [this](platform::Error error) {
        discard();
        return std::unexpected(std::move(error));
    };
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);

    if (rejected_)
        return fail(badServerResponse(path_));
    if (spaceError_)
        return fail(std::move(*spaceError_));
    if (writeError_ != 0)
        return fail(platform::fileError(destination_, writeError_));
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
        return fail(networkError(url_ + ": " + http::describe(result, detail_)));
    }
    if (status != 200 || hash_.finish() != digest_)
        return fail(badServerResponse(path_));
    // A full disk can surface only here on some file systems.
    if (::close(file_.release()) != 0)
        return fail(platform::fileError(destination_, errno));
    budget_.release(claimed_ - std::min(claimed_, written_));
    return {};
}

void Transfer::discard() {
    budget_.release(claimed_ - std::min(claimed_, written_));
    claimed_ = written_;
    file_.reset();
    (void)fm_.remove(destination_);
}

} // namespace vantorix::updater
