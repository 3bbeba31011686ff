/*
 * Asks libcurl to favour sharing a connection before a transfer, and reads back afterwards which
 * HTTP version it used.
 */
#include "net/multiplexing.hpp"

#include <algorithm>
#include <cctype>

namespace vantorix::net {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    // Checked first because std::equal reads prefix.size() characters from text without a bound of
    // its own.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

} // namespace

void preferMultiplexing(CURL* easy, std::string_view url) {
    if (startsWithNoCase(url, "https://"))
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
}

bool multiplexed(CURL* easy) {
    long version = 0;
    // libcurl's constants rise with the protocol (HTTP/1.1 is 2, HTTP/2 is 3, HTTP/3 is 30), so
    // one comparison covers later versions too.
    return curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
           version >= CURL_HTTP_VERSION_2_0;
}

} // namespace vantorix::net
