#include "server/connection.hpp"

#include "server/byte_range.hpp"
#include "server/find_file.hpp"
#include "server/head.hpp"
#include "server/local_server.hpp"
#include "server/mime.hpp"
#include "server/path.hpp"
#include "server/request.hpp"
#include "server/response_header.hpp"

#include <asio/dispatch.hpp>
#include <asio/strand.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace vantorix::server {

using platform::UniqueFd;

namespace {

// Bodies up to one page go out copied behind the header, in one write. Larger ones are sent from
// the open file with sendfile, behind the header: copying them into memory and from there into
// the socket costs more than sendfile does, already at a few pages (a 64 KiB range took half as
// much time again), and memory never grows with the file.
constexpr std::uint64_t kInlineLimit = 4096;
// Bodies up to this size are sent from a corked socket, so that their last bytes leave with the
// FIN (see send()). That saves a segment per answer, which counts for short answers only; a long
// stream is left uncorked, as it streamed no faster corked.
constexpr std::uint64_t kCorkLimit = 1024 * 1024;
// A peer whose unread request body is still arriving gets this long to finish before the
// socket is closed, so that closing does not reset the connection under the response.
constexpr auto kLingerTime = std::chrono::seconds(5);

} // namespace

Connection::Connection(UniqueFd socket, asio::io_context::executor_type io,
                       std::weak_ptr<LocalServer> server,
                       std::shared_ptr<const std::atomic<bool>> acceptPaused,
                       const ServerOptions& options)
    : fd_(std::move(socket)), io_(std::move(io)), server_(std::move(server)),
      acceptPaused_(std::move(acceptPaused)), options_(options) {}

Connection::~Connection() {
    // The descriptors go first; then an accept loop that waits for one can take it.
    std::error_code ignored;
    if (socket_)
        socket_->close(ignored);
    fd_.reset();
    file_.reset();
    if (acceptPaused_->load(std::memory_order_acquire))
        if (const auto server = server_.lock())
            server->descriptorFreed();
}

void Connection::start() {
    // The whole head must come within the idle limit from here: bytes that trickle in do not
    // stretch it.
    begin(Phase::request);
    receive();
}

// Under load the head is usually there already, whole: it is read at once, parsed where it lies,
// and answered. Only a head that is not there yet, or not whole, makes the connection wait for
// readability; until its first byte comes, the connection holds no buffer of its own.
void Connection::receive() {
    thread_local std::array<char, headLimit> buffer;
    // Never more than the limit in all: a head that fills it without its blank line is refused.
    const auto room = headLimit - head_.size();
    ssize_t n;
    do
        n = ::recv(fd(), buffer.data(), room, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return waitReadable();
    if (n < 0)
        return close();
    const bool ended = n == 0;
    std::string_view received(buffer.data(), static_cast<std::size_t>(n));
    if (!head_.empty()) {
        head_.append(received);
        received = head_;
    }
    const auto read = readHead(received, ended);
    switch (read.status) {
    case HeadRead::Status::complete:
        // Drained: nothing came after the head, and the receive emptied the socket, or the peer
        // ended.
        return answer(received.substr(0, read.size),
                      received.size() == read.size &&
                          (ended || static_cast<std::size_t>(n) < room));
    case HeadRead::Status::tooLarge:
        return refuseHead();
    case HeadRead::Status::incomplete:
        break;
    }
    if (head_.empty())
        head_.assign(received);
    waitReadable();
}

void Connection::waitReadable() {
    if (!socket_)
        return becomeWaitable(&Connection::waitReadable);
    watch();
    socket_->async_wait(asio::socket_base::wait_read,
                        [self = shared_from_this()](std::error_code ec) {
                            if (ec)
                                return self->close();
                            self->receive();
                        });
}

void Connection::becomeWaitable(void (Connection::*step)()) {
    auto& socket = socket_.emplace(asio::make_strand(io_));
    std::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fd_.get(), ec);
    if (ec) { // not taken: the descriptor is still fd_'s to close
        socket_.reset();
        return closeNow();
    }
    fd_.release();
    // From here on everything runs on the connection's strand, so the watchdog and the socket's
    // handlers never meet. For a strand nobody else uses yet, this runs at once, not queued.
    asio::dispatch(socket.get_executor(),
                   [self = shared_from_this(), step] { (self.get()->*step)(); });
}

// `head` is the request's head, whole (or all that came before the peer ended), and nothing
// after it; `drained` says that no byte after it had come when it was read.
void Connection::answer(std::string_view head, bool drained) {
    if (server_.expired())
        return close();
    const auto target = requestTarget(head);
    if (!target)
        return close();
    const auto fields = requestHead(head);
    // A GET or HEAD that announces no body, with nothing after it, leaves nothing unread, unless
    // its client sends what it did not announce.
    mayHaveUnread_ = !drained || fields.method == Method::Other || fields.body;
    // HEAD is answered as GET would be, without the body.
    const bool withBody = fields.method != Method::Head;
    begin(Phase::answer);

    // A page elsewhere that reaches this port by pointing its own name at 127.0.0.1 sends that
    // name as its Host: it learns nothing, not even which files exist. A request in absolute
    // form (the launcher's web view uses this server as its proxy) names its host itself, and
    // one for any host but the game's is not answered either: it was meant for another server,
    // and the web view's plain-http requests to the internet end here.
    if (fields.authority ? !isGameHost(*fields.authority)
                         : fields.host && !isLocalHost(*fields.host) && !isGameHost(*fields.host))
        return notFound(withBody);

    FoundFile file;
    {
        // Held only for the lookup, so that the server goes when its owner lets go, not after
        // some answer has been sent.
        const auto server = server_.lock();
        if (!server)
            return close();
        file = findFile(server->roots_, *target);
        if (file.outcome == FoundFile::Outcome::outOfDescriptors)
            file =
                server->reserve_.withSparesFreed([&] { return findFile(server->roots_, *target); });
    }
    // Still none: closed without an answer, since a 404 would tell the page a lie.
    if (file.outcome == FoundFile::Outcome::outOfDescriptors)
        return close();
    if (file.outcome == FoundFile::Outcome::missing)
        return notFound(withBody);

    // A pre-compressed file goes out as what it holds, compressed: the type of the name without
    // its ending, and the encoding that ending stands for.
    const auto compressed = options_.precompressed ? precompressedName(file.path) : std::nullopt;
    const std::string type = mime(pathExtension(compressed ? compressed->inner : file.path));
    const std::string_view encoding = compressed ? compressed->encoding : std::string_view{};
    const auto range =
        fields.method != Method::Other && fields.range ? parseRange(*fields.range) : std::nullopt;
    const auto part = range ? fitRange(*range, file.size) : RangeAnswer{};
    const auto length = std::to_string(file.size);
    std::string header;
    switch (part.kind) {
    case RangeAnswer::Kind::Whole:
        header = responseHeader("200 OK", type, file.size,
                                {.contentRange = {},
                                 .acceptRanges = true,
                                 .contentEncoding = encoding,
                                 .isolate = isolate()});
        if (!withBody)
            break;
        return sendFile(std::move(header), std::move(file.fd), 0, file.size);
    case RangeAnswer::Kind::Part: {
        const auto contentRange = "bytes " + std::to_string(part.first) + "-" +
                                  std::to_string(part.first + part.size - 1) + "/" + length;
        header = responseHeader("206 Partial Content", type, part.size,
                                {.contentRange = contentRange,
                                 .acceptRanges = true,
                                 .contentEncoding = encoding,
                                 .isolate = isolate()});
        if (!withBody)
            break;
        return sendFile(std::move(header), std::move(file.fd), part.first, part.size);
    }
    case RangeAnswer::Kind::Unsatisfiable:
        // Shaped like the 404: the empty body has no type of its own.
        header = responseHeader("416 Range Not Satisfiable", "text/plain", 0,
                                {.contentRange = "bytes */" + length,
                                 .acceptRanges = false,
                                 .contentEncoding = {},
                                 .isolate = isolate()});
        break;
    }
    buffer_ = std::move(header);
    send();
}

void Connection::notFound(bool withBody) {
    constexpr std::string_view body = "not found";
    buffer_ = responseHeader("404 Not Found", "text/plain", body.size(),
                             {.contentRange = {}, .acceptRanges = false, .isolate = isolate()});
    if (withBody)
        buffer_.append(body);
    send();
}

// A head that cannot be read whole: its Host may lie beyond what was read, so nothing is looked up.
void Connection::refuseHead() {
    begin(Phase::answer);
    buffer_ = responseHeader("431 Request Header Fields Too Large", "text/plain", 0,
                             {.contentRange = {}, .acceptRanges = false, .isolate = isolate()});
    send();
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
            if (n <= 0) // the file shrank after it was measured: never send a short body
                return closeNow();
            done += static_cast<std::uint64_t>(n);
        }
        return send();
    }
    // sendfile takes no flags: the socket was accepted non-blocking for it. A body that is not
    // too long is corked, so that its last bytes wait for the FIN; the header waits for its first
    // bytes in any case (see send()).
    if (size <= kCorkLimit) {
        const int on = 1;
        ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    file_ = std::move(file);
    offset_ = first;
    remaining_ = size;
    buffer_ = std::move(header);
    send();
}

// Sends what is left of the buffer, then of the file, as far as the socket takes it now; waits
// for room when it is full. Most answers fit the socket's send buffer and go out in one call.
//
// Every answer ends with the close, or the shutdown that begins a linger, and either one sends
// what the socket still holds back with the FIN in its last segment. So nothing is pushed out
// early: the buffer goes with MSG_MORE, and a small answer leaves as one segment, FIN included,
// rather than as the answer and then a FIN of its own. For a peer that is one segment fewer to
// take in per request.
void Connection::send() {
    const int fd = this->fd();
    while (sent_ < buffer_.size()) {
        const auto n = ::send(fd, buffer_.data() + sent_, buffer_.size() - sent_,
                              MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            progress_ = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return waitWritable();
        return closeNow(); // the peer is gone
    }
    while (remaining_ > 0) {
        off_t offset = static_cast<off_t>(offset_);
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 1 << 30));
        const auto n = ::sendfile(fd, file_.get(), &offset, chunk);
        if (n > 0) {
            offset_ += static_cast<std::uint64_t>(n);
            remaining_ -= static_cast<std::uint64_t>(n);
            progress_ = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return waitWritable();
        // An error, or the file shrank after it was measured: stop short rather than lie.
        return closeNow();
    }
    file_.reset();
    close();
}

void Connection::waitWritable() {
    if (!socket_)
        return becomeWaitable(&Connection::waitWritable);
    watch();
    socket_->async_wait(asio::socket_base::wait_write,
                        [self = shared_from_this()](std::error_code ec) {
                            if (ec)
                                return self->closeNow();
                            self->send();
                        });
}

void Connection::close() {
    // Request bytes left unread would make the close reset the connection (see drain()). They
    // are looked for only where some may be: after a GET or HEAD that announced no body and had
    // nothing after it, the look is a system call that finds nothing. What a client sends later
    // without announcing it may come after any look as well.
    int pending = 0;
    if (mayHaveUnread_ && fd() >= 0 && ::ioctl(fd(), FIONREAD, &pending) == 0 && pending > 0)
        return drain();
    // Nothing unread: a plain close sends the FIN after the queued response.
    closeNow();
}

void Connection::closeNow() {
    std::error_code ignored;
    if (socket_)
        socket_->close(ignored);
    fd_.reset();
    stopWatching();
}

// Request bytes the server never read (a body, a pipelined request) would make a plain close
// reset the connection, and the peer could lose the response. Finish sending, then read and
// discard until the peer closes, for a bounded time.
void Connection::drain() {
    if (!socket_)
        return becomeWaitable(&Connection::drain);
    // Reading is no progress here: the linger has one limit from its start.
    if (phase_ != Phase::linger) {
        ::shutdown(fd(), SHUT_WR);
        begin(Phase::linger);
    }
    watch();
    socket_->async_wait(asio::socket_base::wait_read,
                        [self = shared_from_this()](std::error_code ec) {
                            if (ec)
                                return self->closeNow();
                            thread_local std::array<char, 16384> sink;
                            ssize_t n;
                            do
                                n = ::recv(self->fd(), sink.data(), sink.size(), MSG_DONTWAIT);
                            while (n < 0 && errno == EINTR);
                            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                                return self->drain();
                            self->closeNow();
                        });
}

// A peer that stopped reading: drop what is still queued for it at once, rather than leave
// the kernel holding it for a peer that may never take it.
void Connection::reset() {
    const ::linger now{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    closeNow();
}

void Connection::begin(Phase phase) {
    phase_ = phase;
    progress_ = Clock::now();
}

Connection::Clock::duration Connection::limit() const {
    switch (phase_) {
    case Phase::request:
        return options_.idleTimeout;
    case Phase::answer:
        return options_.sendTimeout;
    case Phase::linger:
        break;
    }
    return kLingerTime;
}

// Makes sure the watchdog wakes by the current phase's deadline. One wait at most is pending;
// progress only moves `progress_`, and the watchdog looks at it when it wakes.
void Connection::watch() {
    const auto due = progress_ + limit();
    if (!watchdog_)
        watchdog_.emplace(socket_->get_executor());
    else if (watching_ && watchdog_->expiry() <= due)
        return;
    watchdog_->expires_at(due); // cancels a wait that would wake too late
    watching_ = true;
    watchdog_->async_wait([self = shared_from_this()](std::error_code ec) {
        if (ec)
            return; // cancelled: the connection closed, or a new wait replaced this one
        self->watching_ = false;
        self->onWatch();
    });
}

void Connection::onWatch() {
    if (fd() < 0)
        return;
    if (Clock::now() < progress_ + limit())
        return watch();
    switch (phase_) {
    case Phase::request: // no byte came: closed without an answer
    case Phase::linger:
        return closeNow();
    case Phase::answer:
        return reset();
    }
}

void Connection::stopWatching() {
    if (watchdog_)
        watchdog_->cancel();
    watching_ = false;
}

} // namespace vantorix::server
