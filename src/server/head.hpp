// Where a request's head ends: the pure step that decides, from the bytes a connection has
// received so far, whether its head is whole, may still be coming, or is too large to read.
// The fields (the Host above all) are read only once the head is whole, so that no field that
// came in a later segment is missed.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantorix::server {

// The most a head may take, from its first byte to the end of its blank line. A longer one is
// answered "431 Request Header Fields Too Large".
inline constexpr std::size_t headLimit = 16 * 1024;

struct HeadRead {
    enum class Status { complete, incomplete, tooLarge };
    Status status = Status::incomplete;
    std::size_t size = 0; // when complete: the head's length, its blank line included

    bool operator==(const HeadRead&) const = default;
};

// `received` is every byte of the connection so far, and `ended` says that the peer will send
// no more. The head ends with the first empty line after the request line; a line ends with
// LF, with or without a CR before it, and empty lines before the request line are skipped. A
// peer that ends before that blank line has sent all the head it ever will: what came is the
// head. A head whose blank line does not end within the first `headLimit` bytes is too large,
// however much of it has come.
HeadRead readHead(std::string_view received, bool ended);

} // namespace vantorix::server
