#include "net/retry.hpp"

namespace vantorix::net {

bool failedBeforeTheBody(CURL* easy, CURLcode result, std::int64_t bodyBytes) {
    if (bodyBytes != 0)
        return false;
    switch (result) {
    case CURLE_SEND_ERROR:   // "Failed sending data to the peer"
    case CURLE_RECV_ERROR:   // reset by the peer
    case CURLE_GOT_NOTHING:  // closed without a word
    case CURLE_PARTIAL_FILE: // closed after the head, before its announced body
    case CURLE_HTTP2:        // the connection's framing broke, or GOAWAY
    case CURLE_HTTP2_STREAM: // the stream was reset
        break;
    default:
        return false;
    }
    // A head that had said something other than 200 already decided the outcome.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status == 0 || status == 200;
}

} // namespace vantorix::net
