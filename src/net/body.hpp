// A response body held in memory as it arrives, and read back once as a stream that lets go of
// each piece as soon as the reader is past it. A manifest being parsed and the document it comes
// from are then never both whole in memory.
#pragma once

#include <cstddef>
#include <deque>
#include <streambuf>
#include <string>
#include <string_view>

namespace vantorix::net {

// The bytes, in pieces of up to pieceSize. Growing never copies what is already there, and the
// room it reserves ahead is at most one piece, whatever the server's write sizes.
class Body {
  public:
    static constexpr std::size_t pieceSize = std::size_t{1} << 20;

    void append(std::string_view bytes);
    std::size_t size() const { return size_; }
    // The whole body in one string; for small bodies and tests.
    std::string text() const;

  private:
    friend class BodyReader;
    std::deque<std::string> pieces_;
    std::size_t size_ = 0;
};

// Reads a body to its end, once, freeing each piece when the next one is needed.
class BodyReader final : public std::streambuf {
  public:
    explicit BodyReader(Body body) : pieces_(std::move(body.pieces_)) {}
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

  protected:
    int_type underflow() override;

  private:
    std::deque<std::string> pieces_;
    bool reading_ = false; // the front piece is the one in the get area
};

} // namespace vantorix::net
