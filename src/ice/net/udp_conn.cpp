#include "ice/net/udp_conn.hpp"

#include "ice/net/as_tuple.hpp"
#include "ice/net/endpoint.hpp"
#include "platform/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

namespace kestrune {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

struct UdpConn::Impl {
    explicit Impl(asio::any_io_executor executor) : socket(std::move(executor)) {}

    // Orders the socket's calls against close(): Asio's socket object is not safe to close while another thread
    // starts an operation on it. Never held while an operation waits.
    mutable std::mutex mutex;
    udp::socket socket;
    SocketAddress local;
    std::optional<SocketAddress> remote;
    bool closed = false;
};

namespace {

using Completion = void(error_code, std::size_t);

IoError socket_closed_error() { return IoError{IoErrorKind::NotConnected, std::string(SOCKET_CLOSED_TEXT)}; }

IoError too_long_error(std::size_t datagram, std::size_t buffer) {
    return IoError{IoErrorKind::InvalidData,
                   fmt::format("datagram of {} bytes does not fit a buffer of {} bytes", datagram, buffer)};
}

bool would_block(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One receive that does not wait; false when the socket is closed.
bool receive_now(UdpConn::Impl& impl, std::span<std::uint8_t> into, udp::endpoint& from, std::size_t& n,
                 error_code& ec) {
    std::lock_guard lock(impl.mutex);
    if (impl.closed) return false;
    n = impl.socket.receive_from(asio::buffer(into.data(), into.size()), from, 0, ec);
    return true;
}

}  // namespace

UdpConn::UdpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpConn::~UdpConn() = default;

IoResult<std::shared_ptr<UdpConn>> UdpConn::bind(asio::any_io_executor executor, SocketAddress addr) {
    auto impl = std::make_unique<Impl>(std::move(executor));
    const udp::endpoint endpoint = to_udp_endpoint(addr);
    error_code ec;
    impl->socket.open(endpoint.protocol(), ec);
    if (ec) return io_error_from(ec);
    if (const auto code = quill::platform::prepare_udp_socket(static_cast<std::intptr_t>(impl->socket.native_handle()));
        code != 0) {
        return IoError{IoErrorKind::Other, fmt::format("cannot prepare the UDP socket (error {})", code)};
    }
    // An IPv6 socket that also took IPv4 would hold the same port on both families.
    if (addr.ip.is_v6()) impl->socket.set_option(asio::ip::v6_only(true), ec);
    if (ec) return io_error_from(ec);
    impl->socket.bind(endpoint, ec);
    if (ec) return io_error_from(ec);
    // A peer's burst (a file, a key frame) comes faster than one read loop takes it for a moment; the systems'
    // default buffers (64 KiB on Windows, about 200 KiB here) overflow, and every datagram lost there costs the
    // sender a halved congestion window. Where the system caps it lower, its cap holds.
    impl->socket.set_option(asio::socket_base::receive_buffer_size(UDP_RECEIVE_BUFFER), ec);
    ec.clear();
    // Sends and receives are first tried at once, which saves a trip through the executor on the busy path.
    impl->socket.non_blocking(true, ec);
    if (ec) return io_error_from(ec);
    const auto bound = impl->socket.local_endpoint(ec);
    if (ec) return io_error_from(ec);
    impl->local = from_udp_endpoint(bound);
    return std::shared_ptr<UdpConn>(new UdpConn(std::move(impl)));
}

asio::awaitable<IoResult<void>> UdpConn::connect(SocketAddress addr) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) co_return socket_closed_error();
    error_code ec;
    impl_->socket.connect(to_udp_endpoint(addr), ec);
    if (ec) co_return io_error_from(ec);
    impl_->remote = addr;
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> UdpConn::recv(std::span<std::uint8_t> buf) {
    auto got = co_await recv_from(buf);
    if (!got) co_return got.error();
    co_return got->count;
}

asio::awaitable<IoResult<RecvFrom>> UdpConn::recv_from(std::span<std::uint8_t> buf) {
    const auto self = shared_from_this();  // a waiting receive keeps the socket
    std::vector<std::uint8_t> scratch;
    std::span<std::uint8_t> into = buf;
    if (buf.size() < UDP_MAX_DATAGRAM) {
        scratch.resize(UDP_MAX_DATAGRAM);
        into = scratch;
    }
    udp::endpoint from;
    error_code ec;
    std::size_t n = 0;
    if (!receive_now(*impl_, into, from, n, ec)) co_return socket_closed_error();
    if (would_block(ec)) {
        Impl& impl = *impl_;
        auto start = [&impl, into, &from](auto handler) {
            std::lock_guard lock(impl.mutex);
            // Closed meanwhile: Asio completes the operation at once with bad_descriptor.
            impl.socket.async_receive_from(asio::buffer(into.data(), into.size()), from, std::move(handler));
        };
        std::tie(ec, n) = co_await asio::async_initiate<decltype(AS_TUPLE), Completion>(start, AS_TUPLE);
    }
    if (ec) co_return io_error_from(ec);
    if (n > buf.size()) co_return too_long_error(n, buf.size());
    if (!scratch.empty()) std::copy_n(scratch.begin(), n, buf.begin());
    co_return RecvFrom{n, from_udp_endpoint(from)};
}

asio::awaitable<IoResult<std::size_t>> UdpConn::send(std::span<const std::uint8_t> buf) {
    std::optional<SocketAddress> remote;
    {
        std::lock_guard lock(impl_->mutex);
        remote = impl_->remote;
    }
    if (!remote) co_return IoError{IoErrorKind::NotConnected, "socket is not connected"};
    co_return co_await send_to(buf, *remote);
}

asio::awaitable<IoResult<std::size_t>> UdpConn::send_to(std::span<const std::uint8_t> buf, SocketAddress target) {
    const udp::endpoint to = to_udp_endpoint(target);
    error_code ec;
    std::size_t n = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) co_return socket_closed_error();
        n = impl_->socket.send_to(asio::buffer(buf.data(), buf.size()), to, 0, ec);
    }
    if (would_block(ec)) {
        const auto self = shared_from_this();
        Impl& impl = *impl_;
        auto start = [&impl, buf, &to](auto handler) {
            std::lock_guard lock(impl.mutex);
            impl.socket.async_send_to(asio::buffer(buf.data(), buf.size()), to, std::move(handler));
        };
        std::tie(ec, n) = co_await asio::async_initiate<decltype(AS_TUPLE), Completion>(start, AS_TUPLE);
    }
    if (ec) co_return io_error_from(ec);
    co_return n;
}

IoResult<RecvFrom> UdpConn::try_recv_from(std::span<std::uint8_t> buf) {
    if (buf.size() < UDP_MAX_DATAGRAM) return IoError{IoErrorKind::InvalidInput, "buffer shorter than a datagram"};
    udp::endpoint from;
    error_code ec;
    std::size_t n = 0;
    if (!receive_now(*impl_, buf, from, n, ec)) return socket_closed_error();
    if (would_block(ec)) return IoError{IoErrorKind::WouldBlock, "no datagram waiting"};
    if (ec) return io_error_from(ec);
    return RecvFrom{n, from_udp_endpoint(from)};
}

asio::awaitable<IoResult<void>> UdpConn::wait_readable() {
    const auto self = shared_from_this();
    Impl& impl = *impl_;
    auto start = [&impl](auto handler) {
        std::lock_guard lock(impl.mutex);
        // Asio re-arms the socket for this wait, so a datagram already waiting completes it at once.
        impl.socket.async_wait(udp::socket::wait_read, std::move(handler));
    };
    std::tuple<error_code> waited =
        co_await asio::async_initiate<decltype(AS_TUPLE), void(error_code)>(start, AS_TUPLE);
    const error_code ec = std::get<0>(waited);
    if (ec) co_return io_error_from(ec);
    std::lock_guard lock(impl.mutex);
    if (impl.closed) co_return socket_closed_error();
    co_return IoResult<void>{};
}

IoResult<SocketAddress> UdpConn::local_addr() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return socket_closed_error();
    return impl_->local;
}

std::optional<SocketAddress> UdpConn::remote_addr() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->remote;
}

asio::awaitable<IoResult<void>> UdpConn::close() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) co_return IoResult<void>{};
    impl_->closed = true;
    error_code ec;
    // Waiting operations end with operation_aborted, which they report as the close.
    impl_->socket.close(ec);
    if (ec) co_return io_error_from(ec);
    co_return IoResult<void>{};
}

}  // namespace kestrune
