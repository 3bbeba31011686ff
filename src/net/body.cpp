/*
 * Cuts arriving bytes into strings of at most pieceSize, which BodyReader later takes over and
 * gives to a stream one per underflow call, emptying its deque from the front.
 */
#include "net/body.hpp"

#include <algorithm>

namespace vantorix::net {

void Body::append(std::string_view bytes) {
    size_ += bytes.size();
    while (!bytes.empty()) {
        if (pieces_.empty() || pieces_.back().size() == pieceSize) {
            pieces_.emplace_back();
            // Small bodies stay small; a large one fills whole pieces.
            pieces_.back().reserve(std::min(pieceSize, std::max(bytes.size(), size_)));
        }
        std::string& piece = pieces_.back();
        const std::size_t room = pieceSize - piece.size();
        const std::size_t taken = std::min(room, bytes.size());
        // Doubling keeps a run of small appends cheap: with 90 bytes in a capacity of 100, 20 more
        // ask for max(200, 110) = 200.
        if (piece.size() + taken > piece.capacity())
            piece.reserve(
                std::min(pieceSize, std::max(piece.capacity() * 2, piece.size() + taken)));
        piece.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }
}

std::string Body::text() const {
    std::string whole;
    whole.reserve(size_);
    for (const auto& piece : pieces_)
        whole += piece;
    return whole;
}

BodyReader::int_type BodyReader::underflow() {
    // On the first call the front piece is still unread, so it must stay.
    if (reading_ && !pieces_.empty())
        pieces_.pop_front(); // read to its end: let it go
    reading_ = true;
    while (!pieces_.empty() && pieces_.front().empty())
        pieces_.pop_front();
    if (pieces_.empty()) {
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
    }
    // Empty pieces are gone by now, so begin points at a real byte.
    char* const begin = pieces_.front().data();
    setg(begin, begin, begin + pieces_.front().size());
    return traits_type::to_int_type(*begin);
}

} // namespace vantorix::net
