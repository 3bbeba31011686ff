#include "server/local_server.hpp"

#include "server/connection.hpp"
#include "server/path.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cerrno>

#include <sys/socket.h>

namespace vantorix::server {

namespace {

// How long a paused accept loop waits at most before it tries again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(250);

std::string standardRoot(const std::filesystem::path& root) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(root, ec);
    return standardize((ec ? root : absolute).native());
}

} // namespace

LocalServer::LocalServer(std::vector<std::filesystem::path> roots, Poster post,
                         ServerOptions options)
    : post_(std::move(post)), options_(options) {
    roots_.reserve(roots.size());
    for (const auto& root : roots)
        roots_.push_back(standardRoot(root));
}

void LocalServer::start(std::uint16_t port, Ready ready, Fallback fallback, Failed failed) {
    std::vector<std::uint16_t> ports{port};
    if (port != 0 && fallback == Fallback::systemPort)
        ports.push_back(0);
    launch(
        std::move(ports),
        [ready = std::move(ready)](std::uint16_t bound, std::vector<Refusal>) { ready(bound); },
        std::move(failed));
}

void LocalServer::start(std::vector<std::uint16_t> ports, Started started) {
    ports.push_back(0);
    launch(std::move(ports), std::move(started), {});
}

void LocalServer::launch(std::vector<std::uint16_t> ports, Started started, Failed failed) {
    asio::post(pool_.context(), [weak = weak_from_this(), ports = std::move(ports),
                                 started = std::move(started), failed = std::move(failed)] {
        if (const auto self = weak.lock())
            self->bind(ports, started, failed);
    });
}

void LocalServer::bind(const std::vector<std::uint16_t>& ports, const Started& started,
                       const Failed& failed) {
    std::vector<Refusal> refused;
    for (const auto port : ports) {
        std::error_code ec;
        auto listener = listen(port, ec);
        if (!listener) {
            refused.push_back({port, ec});
            continue;
        }
        const auto bound = listener->local_endpoint(ec).port();
        listener_.emplace(std::move(*listener));
        port_.store(bound, std::memory_order_release);
        accept();
        post([started, bound, refused = std::move(refused)]() mutable {
            started(bound, std::move(refused));
        });
        return;
    }
    if (failed && !refused.empty())
        post([failed, why = refused.back().error] { failed(why); });
}

std::optional<asio::ip::tcp::acceptor> LocalServer::listen(std::uint16_t port,
                                                           std::error_code& ec) {
    using asio::ip::tcp;
    tcp::acceptor listener(pool_.context());
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    // Close-on-exec from the start: the processes that the launcher starts (the web view's) must
    // not inherit the listener, or it would outlive the launcher and keep the port taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ec.assign(errno, asio::error::get_system_category());
    else
        listener.assign(endpoint.protocol(), fd, ec);
    // Accepting waits for readiness, then takes the connection without blocking.
    if (!ec)
        listener.non_blocking(true, ec);
    // Lets a relaunch take the port back while the previous run's closed connections sit in
    // TIME_WAIT. On Linux it never lets two live listeners share the port.
    if (!ec)
        listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        listener.bind(endpoint, ec);
    if (!ec)
        listener.listen(asio::socket_base::max_listen_connections, ec);
    const auto bound = ec ? tcp::endpoint{} : listener.local_endpoint(ec);
    if (!ec && bound.port() == 0)
        ec = std::make_error_code(std::errc::address_not_available);
    if (ec)
        return std::nullopt;
    return listener;
}

void LocalServer::post(std::function<void()> call) const {
    if (post_)
        post_(std::move(call));
    else
        call();
}

void LocalServer::accept() {
    // asio's accept cannot ask for close-on-exec, so each connection is taken with accept4 once
    // the listener is readable; non-blocking too, since nothing on it may wait but through the
    // event loop.
    listener_->async_wait(
        asio::socket_base::wait_read, [weak = weak_from_this()](std::error_code ec) {
            const auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted)
                return;
            if (ec)
                return self->pauseAccepting();
            // Only with every spare in hand may the last free descriptor go to a connection.
            if (!self->reserve_.refill())
                return self->pauseAccepting();
            platform::UniqueFd socket{::accept4(self->listener_->native_handle(), nullptr, nullptr,
                                                SOCK_CLOEXEC | SOCK_NONBLOCK)};
            if (socket) {
                // Accept the next connection first: this one is often answered right here, and
                // meanwhile another thread can take the next.
                self->accept();
                self->serve(std::move(socket));
                return;
            }
            // Someone else's connection went away before it was taken, or a signal came.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
                return self->accept();
            // Out of descriptors (EMFILE, ENFILE) or memory: the connection waits in the backlog.
            self->pauseAccepting();
        });
}

void LocalServer::pauseAccepting() {
    paused_->store(true, std::memory_order_release);
    // A connection that closed between the failure and the store above is caught here, late.
    auto timer = std::make_shared<asio::steady_timer>(pool_.context(), kAcceptRetry);
    timer->async_wait([weak = weak_from_this(), timer](std::error_code) {
        if (const auto self = weak.lock())
            self->descriptorFreed();
    });
}

void LocalServer::descriptorFreed() {
    if (paused_->exchange(false, std::memory_order_acq_rel))
        accept();
}

void LocalServer::serve(platform::UniqueFd socket) {
    std::make_shared<Connection>(std::move(socket), pool_.context().get_executor(),
                                 weak_from_this(), paused_, options_)
        ->start();
}

} // namespace vantorix::server
