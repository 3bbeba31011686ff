/*
 * Searches the bytes received so far for the empty line that ends a request's head, and reports
 * its size or why there is none yet.
 */
#include "server/head.hpp"

namespace vantorix::server {

HeadRead readHead(std::string_view received, bool ended) {
    const auto window = received.substr(0, headLimit);
    // Line breaks before the first line are skipped, or they would pass for the end of the head.
    auto at = window.find_first_not_of("\r\n");
    if (at != std::string_view::npos) {
        // Each LF followed by LF, or by CR LF, ends an empty line.
        while ((at = window.find('\n', at)) != std::string_view::npos) {
            const auto rest = window.substr(at + 1);
            if (rest.starts_with('\n'))
                return {HeadRead::Status::complete, at + 2};
            if (rest.starts_with("\r\n"))
                return {HeadRead::Status::complete, at + 3};
            ++at;
        }
    }
    if (received.size() >= headLimit)
        return {HeadRead::Status::tooLarge, 0};
    if (ended)
        return {HeadRead::Status::complete, received.size()};
    return {HeadRead::Status::incomplete, 0};
}

} // namespace vantorix::server
