// Pure steps of answering one request: from the received bytes to the target path.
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
// succeeds and "/" mapped to "/index.html". Empty when the connection is to be closed without
// an answer: no data, not UTF-8, or no non-empty line.
std::optional<std::string> requestTarget(std::string_view received);

} // namespace vantorix::server
