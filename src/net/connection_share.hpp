// What the requests of one updater share through libcurl: open connections, name lookups and
// TLS sessions. The manifest's connection is still open when the files start, so the first of
// them ride on it instead of paying for another handshake, and every file of an update can go
// over one multiplexed connection.
#pragma once

#include "platform/owner.hpp"

#include <array>
#include <curl/curl.h>
#include <filesystem>
#include <memory>
#include <mutex>

namespace vantorix::net {

// Requests on different threads may use one share, one after the other: the check runs on one
// worker thread and the download on another, never both at once. The library locks what it
// reads and writes here through the callbacks below, which also makes what one thread left in
// the cache visible to the next.
class ConnectionShare {
  public:
    // `alsoTrusted`, when not empty, is a file of CA certificates that requests trust besides
    // the system's store; only tests name one, for a server with a certificate of their own.
    // Null when out of memory.
    static std::shared_ptr<ConnectionShare> make(std::filesystem::path alsoTrusted = {});

    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;
    // Closes the connections still in the cache. No request may use the share any more.
    ~ConnectionShare() = default;

    // Makes a request use the share. Before the handle is added to a multi handle; the share
    // must outlive the handle.
    void attach(CURL* easy) const;

  private:
    explicit ConnectionShare(std::filesystem::path alsoTrusted);
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept;
    static void unlock(CURL*, curl_lock_data data, void* self) noexcept;

    const std::filesystem::path alsoTrusted_;
    // One lock for each kind of data the library keeps in the share.
    mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    // Last, so that it is cleaned up while the locks it calls still exist.
    platform::Owner<CURLSH, curl_share_cleanup> share_;
};

} // namespace vantorix::net
