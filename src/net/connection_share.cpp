#include "net/connection_share.hpp"

#include "net/http.hpp"

#include <utility>

namespace vantorix::net {

std::shared_ptr<ConnectionShare> ConnectionShare::make(std::filesystem::path alsoTrusted) {
    http::initialise();
    std::shared_ptr<ConnectionShare> made(new ConnectionShare(std::move(alsoTrusted)));
    if (!made->share_)
        return nullptr;
    return made;
}

ConnectionShare::ConnectionShare(std::filesystem::path alsoTrusted)
    : alsoTrusted_(std::move(alsoTrusted)), share_(curl_share_init()) {
    CURLSH* const share = share_.get();
    if (!share)
        return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

void ConnectionShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    // A mutex that cannot be locked leaves nothing sane to go on with: noexcept ends the
    // process rather than let an exception into the library.
    static_cast<ConnectionShare*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void ConnectionShare::unlock(CURL*, curl_lock_data data, void* self) noexcept {
    static_cast<ConnectionShare*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

void ConnectionShare::attach(CURL* easy) const {
    curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    // Added to the system's store, not in its place: the CA folder that the library was built
    // with stays in use, and verification stays on.
    if (!alsoTrusted_.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, alsoTrusted_.c_str());
}

} // namespace vantorix::net
