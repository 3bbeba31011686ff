#include "server/connection.hpp"

#include "server/beneath.hpp"
#include "server/byte_range.hpp"
#include "server/mime.hpp"
#include "server/path.hpp"
#include "server/request.hpp"
#include "server/response_header.hpp"

#include <asio/write.hpp>

#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace vantorix::server {

using platform::UniqueFd;

namespace {

// Only the first receive is parsed, and at most this much of it.
constexpr std::size_t kReceiveLimit = 65536;
// Files up to this size go out with the header in one write; larger ones are streamed from
// the open file with sendfile, so memory never grows with the file.
constexpr std::uint64_t kInlineLimit = 64 * 1024;
// A peer whose unread request body is still arriving gets this long to finish before the
// socket is closed, so that closing does not reset the connection under the response.
constexpr auto kLingerTime = std::chrono::seconds(5);

struct OpenFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::string path;
};

// The first root that holds a regular file under the target. The length comes from the same
// open file that is sent, so a folder swap during the request cannot make them disagree.
std::optional<OpenFile> resolve(const std::vector<std::string>& roots, std::string_view target) {
    for (const auto& root : roots) {
        auto path = candidate(root, target);
        if (!path)
            continue;
        // The candidate is the root's text, "/", then the name beneath it, which is opened so
        // that no link leads out of the root.
        auto fd = openBeneath(root.c_str(), path->c_str() + root.size() + 1).fd;
        if (!fd)
            continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), std::move(*path)};
    }
    return std::nullopt;
}

} // namespace

Connection::Connection(asio::ip::tcp::socket socket,
                       std::weak_ptr<const std::vector<std::string>> roots, bool isolate)
    : socket_(std::move(socket)), roots_(std::move(roots)), isolate_(isolate) {}

void Connection::start() {
    // Under load the request is usually there already: read it at once, and only wait for
    // readability (without a buffer, so an idle connection costs no memory) when it is not.
    receive();
}

void Connection::receive() {
    thread_local std::array<char, kReceiveLimit> buffer;
    ssize_t n;
    do
        n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(asio::socket_base::wait_read,
                           [self = shared_from_this()](std::error_code ec) {
                               if (ec)
                                   return self->close();
                               self->receive();
                           });
        return;
    }

    const auto roots = roots_.lock();
    if (!roots || n <= 0)
        return close();
    answer(*roots, buffer.data(), static_cast<std::size_t>(n));
}

void Connection::answer(const std::vector<std::string>& roots, const char* data,
                        std::size_t size) {
    const std::string_view received(data, size);
    const auto target = requestTarget(received);
    if (!target)
        return close();
    const auto head = requestHead(received);
    // HEAD is answered as GET would be, without the body.
    const bool withBody = head.method != Method::Head;

    // A page elsewhere that reaches this port by pointing its own name at 127.0.0.1 sends that
    // name as its Host: it learns nothing, not even which files exist.
    const bool foreign = head.host && !isLocalHost(*head.host);
    auto file = foreign ? std::nullopt : resolve(roots, *target);
    if (!file) {
        constexpr std::string_view notFound = "not found";
        buffer_ = responseHeader("404 Not Found", "text/plain", notFound.size(),
                                 {.contentRange = {}, .acceptRanges = false, .isolate = isolate_});
        if (withBody)
            buffer_.append(notFound);
        return writeBufferThenClose();
    }

    const auto range = head.method != Method::Other && head.range ? parseRange(*head.range)
                                                                  : std::nullopt;
    const auto part = range ? fitRange(*range, file->size) : RangeAnswer{};
    const auto length = std::to_string(file->size);
    std::string header;
    switch (part.kind) {
    case RangeAnswer::Kind::Whole:
        header = responseHeader("200 OK", mime(pathExtension(file->path)), file->size,
                                {.contentRange = {}, .acceptRanges = true, .isolate = isolate_});
        if (!withBody)
            break;
        return sendFile(std::move(header), std::move(file->fd), 0, file->size);
    case RangeAnswer::Kind::Part: {
        const auto contentRange = "bytes " + std::to_string(part.first) + "-" +
                                  std::to_string(part.first + part.size - 1) + "/" + length;
        header = responseHeader("206 Partial Content", mime(pathExtension(file->path)),
                                part.size, {.contentRange = contentRange, .acceptRanges = true, .isolate = isolate_});
        if (!withBody)
            break;
        return sendFile(std::move(header), std::move(file->fd), part.first, part.size);
    }
    case RangeAnswer::Kind::Unsatisfiable:
        // Shaped like the 404: the empty body has no type of its own.
        header = responseHeader("416 Range Not Satisfiable", "text/plain", 0,
                                {.contentRange = "bytes */" + length, .acceptRanges = false,
                                 .isolate = isolate_});
        break;
    }
    buffer_ = std::move(header);
    writeBufferThenClose();
}

void Connection::writeBufferThenClose() {
    // Most answers fit the socket's send buffer and go out in this one call.
    ssize_t sent;
    do
        sent = ::send(socket_.native_handle(), buffer_.data(), buffer_.size(),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        std::error_code ignored;
        return void(socket_.close(ignored));
    }
    const auto done = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
    if (done == buffer_.size())
        return close();
    asio::async_write(socket_, asio::buffer(buffer_.data() + done, buffer_.size() - done),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                          if (ec)
                              return self->socket_.close(ec);
                          self->close();
                      });
}

void Connection::sendFile(std::string header, UniqueFd file, std::uint64_t first,
                          std::uint64_t size) {
    if (size <= kInlineLimit) {
        // Header and body in one buffer and one write.
        const auto headerSize = header.size();
        buffer_ = std::move(header);
        buffer_.resize(headerSize + size);
        std::uint64_t done = 0;
        while (done < size) {
            const auto n = ::pread(file.get(), buffer_.data() + headerSize + done, size - done,
                                   static_cast<off_t>(first + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) { // the file shrank after it was measured: never send a short body
                std::error_code ignored;
                return void(socket_.close(ignored));
            }
            done += static_cast<std::uint64_t>(n);
        }
        return writeBufferThenClose();
    }
    // sendfile takes no flags: the socket itself must not block.
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec)
        return void(socket_.close(ec));
    file_ = std::move(file);
    offset_ = first;
    remaining_ = size;
    buffer_ = std::move(header);
    asio::async_write(socket_, asio::buffer(buffer_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                          if (ec)
                              return self->socket_.close(ec);
                          self->buffer_ = {};
                          self->sendBody();
                      });
}

void Connection::sendBody() {
    while (remaining_ > 0) {
        off_t offset = static_cast<off_t>(offset_);
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 1 << 30));
        const auto n = ::sendfile(socket_.native_handle(), file_.get(), &offset, chunk);
        if (n > 0) {
            offset_ += static_cast<std::uint64_t>(n);
            remaining_ -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            socket_.async_wait(asio::socket_base::wait_write,
                               [self = shared_from_this()](std::error_code ec) {
                                   if (ec)
                                       return self->socket_.close(ec);
                                   self->sendBody();
                               });
            return;
        }
        // An error, or the file shrank after it was measured: stop short rather than lie.
        std::error_code ignored;
        return void(socket_.close(ignored));
    }
    file_.reset();
    close();
}

void Connection::close() {
    std::error_code ec;
    int pending = 0;
    if (socket_.is_open() && ::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 &&
        pending > 0)
        return drain();
    // Nothing unread: a plain close sends the FIN after the queued response.
    socket_.close(ec);
}

// Request bytes the server never read (a body, a pipelined request) would make a plain close
// reset the connection, and the peer could lose the response. Finish sending, then read and
// discard until the peer closes, for a bounded time.
void Connection::drain() {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (!lingerTimer_) {
        lingerTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), kLingerTime);
        lingerTimer_->async_wait([self = shared_from_this()](std::error_code timerEc) {
            if (!timerEc) {
                std::error_code ignored;
                self->socket_.close(ignored);
            }
        });
    }
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](
                                                         std::error_code waitEc) {
        thread_local std::array<char, 16384> sink;
        std::error_code readEc = waitEc;
        std::size_t n = 0;
        if (!readEc)
            n = self->socket_.read_some(asio::buffer(sink), readEc);
        if (readEc == asio::error::would_block || readEc == asio::error::try_again ||
            (!readEc && n > 0))
            return self->drain();
        std::error_code ignored;
        self->lingerTimer_->cancel();
        self->socket_.close(ignored);
    });
}

} // namespace vantorix::server
