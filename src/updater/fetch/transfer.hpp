// One file of the download step: its request, and its body streamed straight into a file while it
// is hashed. Bodies are never held whole: a data pack can be gigabytes, and dozens arrive at once.
// With a store (download_store.hpp) the body goes to its part there, which a large file cut
// short resumes with a range request; without one, into the staging folder.
#pragma once

#include "updater/fetch/errors.hpp"
#include "platform/unique_fd.hpp"
#include "updater/fetch/disk_budget.hpp"
#include "updater/fetch/download_job.hpp"
#include "updater/fetch/download_store.hpp"
#include "net/http.hpp"
#include "release/digest.hpp"

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace vantorix::updater {

class Transfer {
  public:
    // Creates the destination's folder and opens the file, and sets up the request; the caller
    // adds handle() to its multi handle and drives it from this thread only. A path the
    // manifest does not list fails at once, as its file could never pass. Every byte written
    // is claimed from `budget` first, an announced Content-Length as a whole before the first.
    // A stop request while a part kept from before is hashed fails it with cancelled().
    static std::expected<std::unique_ptr<Transfer>, Error> begin(const DownloadJob& job,
                                                                 const std::string& path,
                                                                 DiskBudget& budget,
                                                                 const std::stop_token& stop = {});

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
    // HTTP, its status 200 (206 with the rest of a resumed file), and the body's digest the
    // manifest's. A verified body in the store becomes its entry and is linked into the staging
    // folder. On any failure the file is removed before the error comes back, except a part
    // worth resuming whose transfer was cut short, which the store keeps.
    std::expected<void, Error> finish(CURLcode result);

    // After finish failed: whether the file had been resumed and the server did not carry it
    // on (a wrong Content-Range, an unsatisfiable range, a digest that does not match). The
    // transfer has then been set to fetch the whole file from its start; the caller adds
    // handle() to its multi again instead of failing. Never twice for one transfer.
    bool restarted() const { return state_ == State::refetching; }

    // Abandons the transfer: the partial file is removed, unless the store keeps it to resume.
    // The handle must be off its multi. After finish failed, there is nothing left to do.
    void discard();

    // For a file whose size is known before it is asked for: a body longer than `bytes` fails
    // the transfer, as soon as its response announces it or its bytes pass it, before any
    // byte beyond is claimed or written. Called before the transfer starts.
    void limitBody(std::uint64_t bytes) { limit_ = bytes; }

  private:
    // The life of a transfer. The callbacks move it from the request to the body, or end it
    // early with the reason finish() needs; finish() settles it. Every change goes through
    // enter(), which holds the transitions allowed.
    enum class State {
        requesting, // the request is out; no byte of the body has been judged
        receiving,  // the final answer is the one wanted, and its body goes to the file
        // Cut short from a callback:
        heldWhole,    // the part kept from before already held every byte (416 for the rest)
        rangeRefused, // the answer to the range request did not carry the part on
        rejected,     // the answer is not the file: another status
        overLimit,    // the body is longer than limitBody allows
        noSpace,      // the budget has no room for more (spaceError_ says why)
        writeFailed,  // writing or emptying the file failed (writeError_ says how)
        // Judged by finish:
        refetching, // asked for again whole from its first byte; otherwise as requesting
        verified,   // the file has the manifest's digest and is settled
        failed,     // the file is gone, or kept as a part to resume; nothing more happens
    };
    static constexpr bool allowed(State from, State to);
    void enter(State next) noexcept;
    // Ends the transfer from a callback, for `why`: false, which makes the library abort it.
    bool cutShort(State why) noexcept;

    Transfer(const DownloadJob& job, const std::string& path, std::string url,
             std::filesystem::path destination, std::string digest, DiskBudget& budget);
    // Opens the file the body goes to: the store's part when there is a store for it, else
    // the destination in the staging folder.
    std::expected<void, Error> open(const DownloadStore* store, const std::stop_token& stop);
    // Claims room for `length` more bytes of body; false (with spaceError_ set) when there is
    // none.
    bool makeRoom(std::size_t length) noexcept;
    // The status that carries the body asked for.
    long wanted() const { return held_ > 0 ? 206 : 200; }
    // Judges the answer to a range request once its head is in; false aborts the transfer.
    bool judgeResumption(long status) noexcept;
    // Empties the file and the hash, to take the body from its first byte.
    bool startOver() noexcept;
    // Closes the verified file and, with a store, makes it the store's entry and links it into
    // the staging folder.
    std::expected<void, Error> settle();
    // Closes the file and removes it, or keeps a part worth resuming when `resumable`.
    void drop(bool resumable);

    // libcurl's body callback: the bytes go to the file and the hash. Never throws; a short
    // count makes the library abort the transfer.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    bool receive(std::span<const std::byte> bytes) noexcept;
    // libcurl's header callback, for the end of each head; a short count aborts.
    // Sets the receive buffer of a new connection to receiveBuffer_ bytes, when there is one.
    static int onSocket(void* self, curl_socket_t socket, curlsocktype purpose) noexcept;
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                                void* self) noexcept;
    bool headEnded() noexcept;
    void headerLine(std::string_view line) noexcept;

    const platform::FileManager& fm_;
    DiskBudget& budget_;
    const std::string& path_;
    const std::string url_;
    const std::filesystem::path destination_;
    const std::string digest_;
    const std::thread::id owner_ = std::this_thread::get_id();
    const DownloadStore* store_ = nullptr; // set when the body goes to the store's part
    DownloadStore::Identity partIdentity_; // of that part
    std::filesystem::path writing_;        // the file the body goes to
    platform::UniqueFd file_;
    State state_ = State::requesting;
    std::uint64_t held_ = 0;          // bytes of the file kept from before, not fetched now
    int receiveBuffer_ = 0;           // for its connection when rate limited; 0 leaves the system's
    net::BytePacer* pacer_ = nullptr; // the step's, when its transfers are rate limited
    std::stop_token stop_;            // ends a wait for the pacer
    std::string contentRange_;        // of the latest head
    release::Sha256 hash_;
    std::optional<std::uint64_t> limit_; // of the body, when its size is known
    int writeError_ = 0;                 // errno of a failed write, when writeFailed
    std::optional<Error> spaceError_;    // when noSpace: the reserve would be crossed
    std::uint64_t claimed_ = 0;          // bytes of body claimed from the budget
    std::uint64_t written_ = 0;          // bytes of body written
    std::int64_t received_ = 0;
    char detail_[CURL_ERROR_SIZE] = "";
    // Declared last: the handle points into the fields above until it is freed.
    net::http::Url parsedUrl_;
    net::http::Easy easy_;
};

} // namespace vantorix::updater
