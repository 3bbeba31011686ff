// Feeds raw request bytes through the head reader, parsing and resolution, and checks where a
// head may end: only at an empty line within the limit, the same wherever the bytes stop coming;
// what a resolved path may never be: outside the root, the root itself, or holding "." / ".." /
// empty components; what a range fitted to a file may never be: outside it, or empty; and that
// a Host read as local is one of the loopback names.
#include "server/byte_range.hpp"
#include "server/head.hpp"
#include "server/path.hpp"
#include "server/request.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using namespace vantorix::server;

namespace {

// Where the head ends, as the connection asks after each receive; returns the head that the
// server parses once the peer has ended, or nothing when it is refused as too large.
std::optional<std::string_view> checkHead(std::string_view bytes) {
    using Status = HeadRead::Status;
    const auto open = readHead(bytes, false);
    const auto ended = readHead(bytes, true);
    if (ended.status == Status::incomplete)
        std::abort(); // a peer that ended has sent all the head it will
    if ((open.status == Status::tooLarge) != (ended.status == Status::tooLarge) ||
        (open.status == Status::tooLarge && bytes.size() < headLimit))
        std::abort();
    if (open.status == Status::complete) {
        // A blank line ends it, within the limit, and the same head whatever came after it or
        // whether the peer ended; one byte less is not yet a head.
        const auto head = bytes.substr(0, open.size);
        if (open.size > headLimit || !(head.ends_with("\n\n") || head.ends_with("\n\r\n")) ||
            ended != open || readHead(head, false) != open ||
            readHead(head.substr(0, head.size() - 1), false).status != Status::incomplete)
            std::abort();
    }
    if (open.status == Status::incomplete) {
        // No prefix of bytes that hold no head holds one.
        if (readHead(bytes.substr(0, bytes.size() / 2), false).status != Status::incomplete ||
            ended.size != bytes.size())
            std::abort();
    }
    if (ended.status == Status::tooLarge)
        return std::nullopt;
    return bytes.substr(0, ended.size);
}

void checkRange(std::string_view bytes) {
    const auto head = requestHead(bytes);
    if (!head.range)
        return;
    if (head.range->data() < bytes.data() ||
        head.range->data() + head.range->size() > bytes.data() + bytes.size())
        std::abort();
    const auto range = parseRange(*head.range);
    if (!range)
        return;
    if (range->first && range->last < *range->first)
        std::abort();
    // Lengths around the range's own numbers, where the off-by-one faults live.
    const std::uint64_t base = range->first ? *range->first : range->last;
    for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, base - 1, base, base + 1,
                                       range->last, range->last + 1, std::uint64_t{1} << 40}) {
        const auto answer = fitRange(*range, length);
        if (answer.kind == RangeAnswer::Kind::Part &&
            (answer.size == 0 || answer.first >= length || answer.size > length - answer.first))
            std::abort();
    }
}

// A Host value is a view into the request, and a local one is one of the three names.
void checkHost(std::string_view bytes) {
    const auto head = requestHead(bytes);
    if (!head.host || head.host->empty())
        return;
    if (head.host->data() < bytes.data() ||
        head.host->data() + head.host->size() > bytes.data() + bytes.size())
        std::abort();
    const auto host = *head.host;
    if (isLocalHost(host) && !host.starts_with("127.0.0.1") && !host.starts_with("[::1]") &&
        !equalsIgnoringCase(host.substr(0, 9), "localhost"))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The server parses the head alone, as the bytes came, or all of them when the peer ended.
    const auto head = checkHead(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!head)
        return 0;
    const auto bytes = *head;
    const auto target = requestTarget(bytes);
    if (!target)
        return 0;
    checkRange(bytes);
    checkHost(bytes);

    constexpr std::string_view root = "/srv/game";
    const auto path = candidate(root, *target);
    if (!path)
        return 0;
    if (!path->starts_with("/srv/game/") || path->size() <= root.size() + 1)
        std::abort();
    if (path->find('\0') != std::string::npos || path->find("//") != std::string::npos ||
        path->find("/./") != std::string::npos || path->find("/../") != std::string::npos ||
        path->ends_with("/..") || path->ends_with("/.") || path->ends_with("/"))
        std::abort();
    if (standardize(*path) != *path)
        std::abort();
    (void)pathExtension(*path);
    return 0;
}
