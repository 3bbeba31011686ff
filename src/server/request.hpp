// Pure steps of answering one request: from the bytes of its head to the target path.
// Nothing here touches a socket or the disk, so tests and the fuzzer call it on bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorix::server {

// "%" and two hex digits become one byte; "+" stays "+". Fails on a malformed escape or when
// the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// The target of the first request line, with the query cut off, percent-decoded where that
// succeeds and "/" mapped to "/index.html". A target in absolute form (http://HOST/path) counts
// as its path. Empty when the connection is to be closed without
// an answer: no data, not UTF-8, or no non-empty line.
std::optional<std::string> requestTarget(std::string_view received);

// What the server reads of a request beyond its target. Of the methods only HEAD and GET change
// the answer; any other is answered as GET always was, whole and without regard to a range.
enum class Method { Get, Head, Other };

struct RequestHead {
    Method method = Method::Other;
    // The value of the Range header, without the whitespace around it; nothing when there is
    // none, or more than one (which a client may not send, so none counts). Like the target, it
    // comes from the head alone (see readHead), and a header line cut off where the bytes end
    // (the peer ended in the middle of it) is not read, so a range is never taken from half
    // its digits.
    std::optional<std::string_view> range;
    // The value of the Host header, without the whitespace around it; nothing when there is
    // none. When it cannot be read whole (given twice, continued on the next line, or cut off
    // where the bytes end) it reads as empty, which names no host of this machine.
    std::optional<std::string_view> host;
    // For a request in absolute form ("GET http://HOST/path", as a client sends it to a proxy),
    // the HOST, port included; it names the host in place of the Host header. Nothing for a
    // request in the usual form.
    std::optional<std::string_view> authority;
    // Whether a body may follow the head: it has a Content-Length or a Transfer-Encoding field,
    // whatever its value.
    bool body = false;

    bool operator==(const RequestHead&) const = default;
};

// The method (the first token of the request line that requestTarget reads, compared exactly),
// the Range and the Host header, and whether a body is announced (names compared without regard
// to case). Views into `received`.
RequestHead requestHead(std::string_view received);

// Whether a Host value names this machine's loopback: 127.0.0.1, localhost (in any case) or
// [::1], each with or without a port of one to five digits.
bool isLocalHost(std::string_view host);

// The name under which the launcher's web view asks for the game: its page is
// http://game.localhost/, fetched through this server as the web view's proxy, so that the
// page's origin, and with it every save, is the same whichever port the server has.
inline constexpr std::string_view gameHost = "game.localhost";

// Whether a Host value is gameHost (in any case), with or without a port of one to five digits.
bool isGameHost(std::string_view host);

// Whether the server answers for a request to this host: a loopback name or the game's.
inline bool isServedHost(std::string_view host) {
    return isLocalHost(host) || isGameHost(host);
}

// Whether `text` is `lower` but for the case of ASCII letters; `lower` is in lower case.
bool equalsIgnoringCase(std::string_view text, std::string_view lower);

// A header field's optional white space: spaces and tabs.
bool isOws(char c);
// `text` without the optional white space at either end.
std::string_view trimOws(std::string_view text);

} // namespace vantorix::server
