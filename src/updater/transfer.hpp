// One file of the download step: its request, and its body streamed straight into the file in
// the staging folder while it is hashed. Bodies are never held whole: a data pack can be
// gigabytes, and dozens arrive at once.
#pragma once

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"
#include "updater/disk_budget.hpp"
#include "updater/download_job.hpp"
#include "updater/http.hpp"
#include "updater/sha.hpp"

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace vantorix::updater {

class Transfer {
  public:
    // Creates the destination's folder and opens the file, and sets up the request; the caller
    // adds handle() to its multi handle and drives it from this thread only. A path the
    // manifest does not list fails at once, as its file could never pass. Every byte written
    // is claimed from `budget` first, an announced Content-Length as a whole before the first.
    static std::expected<std::unique_ptr<Transfer>, platform::Error>
    begin(const DownloadJob& job, const std::string& path, DiskBudget& budget);

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() = default;

    CURL* handle() const { return easy_.get(); }

    // The bytes of the file's body that have arrived so far.
    std::int64_t received() const { return received_; }
    // The length that the response announced (Content-Length); nothing before its head has
    // arrived or when it gives none.
    std::optional<std::int64_t> length() const;

    // Judges a transfer that the library reports done with `result`: the response must be
    // HTTP, its status 200, and the body's digest the manifest's. On any failure the file is
    // removed before the error comes back.
    std::expected<void, platform::Error> finish(CURLcode result);

    // Abandons the transfer: the partial file is removed. The handle must be off its multi.
    void discard();

  private:
    Transfer(const DownloadJob& job, const std::string& path, std::string url,
             std::filesystem::path destination, std::string digest, DiskBudget& budget);
    // Claims room for `length` more bytes of body; false (with spaceError_ set) when there is
    // none.
    bool makeRoom(std::size_t length) noexcept;

    // libcurl's body callback: the bytes go to the file and the hash. Never throws; a short
    // count makes the library abort the transfer.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    bool receive(std::span<const std::byte> bytes) noexcept;
    // libcurl's header callback, for the end of each head; a short count aborts.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                                void* self) noexcept;
    bool headEnded() noexcept;

    const platform::FileManager& fm_;
    DiskBudget& budget_;
    const std::string& path_;
    const std::string url_;
    const std::filesystem::path destination_;
    const std::string digest_;
    const std::thread::id owner_ = std::this_thread::get_id();
    platform::UniqueFd file_;
    Sha256 hash_;
    bool statusChecked_ = false;
    bool rejected_ = false;                     // the response turned out not to be the file
    int writeError_ = 0;                        // errno of a failed write
    std::optional<platform::Error> spaceError_; // the reserve would have been crossed
    std::uint64_t claimed_ = 0;                 // bytes of body claimed from the budget
    std::uint64_t written_ = 0;                 // bytes of body written
    std::int64_t received_ = 0;
    char detail_[CURL_ERROR_SIZE] = "";
    // Declared last: the handle points into the fields above until it is freed.
    http::Url parsedUrl_;
    http::Easy easy_;
};

} // namespace vantorix::updater
