#include "ice/turn/relay_tls_conn.hpp"

#include "ice/net/as_tuple.hpp"
#include "ice/net/endpoint.hpp"
#include "ice/turn/relay_frame.hpp"

#include "base/async/async_mutex.hpp"
#include "base/async/on_strand.hpp"
#include "base/output.hpp"
#include "base/tls/client_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace kestrune {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using quill::base::ByteView;
using quill::base::err_line;
using quill::base::async::AsyncMutex;
using quill::base::async::SessionClock;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = ssl::stream<tcp::socket>;

namespace {


SocketAddress from_tcp(const tcp::endpoint& e) { return from_udp_endpoint(asio::ip::udp::endpoint(e.address(), e.port())); }
tcp::endpoint to_tcp(const SocketAddress& a) {
    const auto u = to_udp_endpoint(a);
    return tcp::endpoint(u.address(), u.port());
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Closes the socket once `until` has passed on `clock`.
asio::awaitable<void> close_at(tcp::socket& socket, SessionClock& clock, SessionClock::time_point until) {
    co_await clock.sleep_until(until);
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Runs `op` (an awaitable of an error code) while a wait of `limit` on `clock` runs beside it on the same strand;
// when the wait ends first it closes the socket, which ends `op` with an error. Gives the code and whether the
// time ran out. Call on the socket's strand only.
template <class Op>
asio::awaitable<std::pair<boost::system::error_code, bool>> within(tcp::socket& socket, Clock::duration limit,
                                                                   SessionClock& clock, Op op) {
    using namespace asio::experimental::awaitable_operators;
    auto deadline = close_at(socket, clock, clock.now() + limit);
    auto first = co_await (std::move(op) || std::move(deadline));
    if (first.index() == 1) co_return std::pair{boost::system::error_code(asio::error::timed_out), true};
    co_return std::pair{std::get<0>(first), false};
}

}  // namespace

IoResult<std::shared_ptr<ssl::context>> relay_tls_client_config() {
    auto made = quill::base::tls::make_client_context();
    if (!made) return io_error_other(made.error().message());
    return *made;
}

std::optional<std::string> relay_rate_line(Clock::duration elapsed, std::uint64_t bytes) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    if (seconds < RELAY_REPORT_INTERVAL) return std::nullopt;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
    const std::uint64_t ms = static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
    const std::uint64_t rate = bytes * 8 / ms;
    return fmt::format("Quillrest relay sent {} kbit/s over {} s", rate, seconds.count());
}

struct RelayTlsConn::Impl {
    Impl(Strand s, TlsStream st, std::shared_ptr<ssl::context> c, SocketAddress l, SocketAddress r,
         std::shared_ptr<SessionClock> k)
        : strand(std::move(s)),
          context(std::move(c)),
          stream(std::move(st)),
          local(l),
          relay(r),
          clock(std::move(k)),
          last_line(clock->now()) {}

    Strand strand;                          // every operation on the stream runs here
    std::shared_ptr<ssl::context> context;  // outlives the stream
    TlsStream stream;
    SocketAddress local;
    SocketAddress relay;
    const std::shared_ptr<SessionClock> clock;  // the close's wait and the rate lines

    AsyncMutex receiving;  // the pending bytes and the read half; held across the wait for the network
    turn::RelayFramer pending;
    AsyncMutex writing;  // one message at a time on the stream
    std::atomic<bool> closed{false};
    std::atomic<bool> shut{false};

    std::atomic<std::uint64_t> sent{0};
    std::mutex report;
    Clock::time_point last_line;
    std::uint64_t sent_at_last_line = 0;
};

RelayTlsConn::RelayTlsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayTlsConn::~RelayTlsConn() = default;

asio::awaitable<IoResult<void>> RelayTlsConn::connect(SocketAddress) { co_return IoResult<void>{}; }

asio::awaitable<IoResult<std::size_t>> RelayTlsConn::recv(std::span<std::uint8_t> buf) {
    auto got = co_await recv_from(buf);
    if (!got) co_return got.error();
    co_return got->count;
}

asio::awaitable<IoResult<RecvFrom>> RelayTlsConn::recv_from(std::span<std::uint8_t> buf) {
    Impl& im = *impl_;
    auto guard = co_await im.receiving.lock();
    std::array<std::uint8_t, turn::RELAY_READ_CHUNK> chunk{};
    while (true) {
        auto next = im.pending.next(buf);
        if (!next) co_return next.error();
        if (*next) co_return RecvFrom{**next, im.relay};
        if (im.closed) co_return IoError{IoErrorKind::NotConnected, std::string(SOCKET_CLOSED_TEXT)};

        auto read = [](Impl& i, std::span<std::uint8_t> into) -> asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
            auto [ec, n] = co_await i.stream.async_read_some(asio::buffer(into.data(), into.size()), AS_TUPLE);
            co_return std::pair{ec, n};
        };
        const std::span<std::uint8_t> into(chunk);
        auto [ec, n] = co_await quill::base::async::on_strand(im.strand, read, std::ref(im), into);
        if (im.closed) co_return IoError{IoErrorKind::NotConnected, std::string(SOCKET_CLOSED_TEXT)};
        if (is_end_of_stream(ec) || (!ec && n == 0))
            co_return IoError{IoErrorKind::UnexpectedEof, std::string(RELAY_CLOSED_TEXT)};
        if (ec) co_return io_error_from(ec);
        im.pending.feed(ByteView(chunk).first(n));
    }
}

asio::awaitable<IoResult<std::size_t>> RelayTlsConn::send(std::span<const std::uint8_t> buf) {
    co_return co_await send_to(buf, impl_->relay);
}

asio::awaitable<IoResult<std::size_t>> RelayTlsConn::send_to(std::span<const std::uint8_t> buf, SocketAddress) {
    Impl& im = *impl_;
    auto guard = co_await im.writing.lock();
    if (im.closed) co_return IoError{IoErrorKind::NotConnected, std::string(SOCKET_CLOSED_TEXT)};
    auto write = [](Impl& i, std::span<const std::uint8_t> bytes) -> asio::awaitable<boost::system::error_code> {
        // A write that ends without an error wrote every byte.
        [[maybe_unused]] auto [ec, written] =
            co_await asio::async_write(i.stream, asio::buffer(bytes.data(), bytes.size()), AS_TUPLE);
        co_return ec;
    };
    const auto ec = co_await quill::base::async::on_strand(im.strand, write, std::ref(im), buf);
    if (ec) co_return io_error_from(ec);

    const std::uint64_t total = im.sent.fetch_add(buf.size()) + buf.size();
    {
        std::lock_guard lock(im.report);
        const auto now = im.clock->now();
        if (auto line = relay_rate_line(now - im.last_line, total - im.sent_at_last_line)) {
            err_line(*line);
            im.last_line = now;
            im.sent_at_last_line = total;
        }
    }
    co_return buf.size();
}

IoResult<SocketAddress> RelayTlsConn::local_addr() const { return impl_->local; }
std::optional<SocketAddress> RelayTlsConn::remote_addr() const { return impl_->relay; }

asio::awaitable<IoResult<void>> RelayTlsConn::close() {
    Impl& im = *impl_;
    if (im.closed.exchange(true)) co_return IoResult<void>{};
    // Wake a receive that waits for the network, then wait until it has let go of the stream. A cancel would
    // miss a read that TLS starts again after one it has just finished (a session ticket, say); a shut receive
    // side makes every read, present or later, end at once.
    auto cancel = [](Impl& i) -> asio::awaitable<void> {
        boost::system::error_code ignored;
        i.stream.lowest_layer().shutdown(tcp::socket::shutdown_receive, ignored);
        co_return;
    };
    co_await quill::base::async::on_strand(im.strand, cancel, std::ref(im));
    auto receive_guard = co_await im.receiving.lock();
    auto write_guard = co_await im.writing.lock();

    auto shutdown = [](Impl& i) -> asio::awaitable<void> {
        auto op = [](TlsStream& s) -> asio::awaitable<boost::system::error_code> {
            auto [ec] = co_await s.async_shutdown(AS_TUPLE);
            co_return ec;
        };
        auto shutting = op(i.stream);
        auto done = co_await within(i.stream.next_layer(), RELAY_SHUTDOWN_WAIT, *i.clock, std::move(shutting));
        (void)done;  // the socket closes after the limit either way
        boost::system::error_code ignored;
        i.stream.next_layer().close(ignored);
    };
    co_await quill::base::async::on_strand(im.strand, shutdown, std::ref(im));
    co_return IoResult<void>{};
}

namespace {

// What one address gave: the connection, or the error with whether the next address may still be tried.
struct Attempt {
    std::shared_ptr<RelayTlsConn> conn;
    IoError error;
    bool next_address = true;
};

// One address, run on a strand of its own which the connection keeps.
asio::awaitable<Attempt> attempt_address(Strand strand, std::string host, SocketAddress address,
                                         std::shared_ptr<SessionClock> clock) {
    const std::string where = address.to_string();
    tcp::socket socket(strand);
    err_line(fmt::format("Quillrest: contacting relay {} at {}", host, where));
    auto connecting = [](tcp::socket& s, tcp::endpoint e) -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await s.async_connect(e, AS_TUPLE);
        co_return ec;
    };
    auto connect_op = connecting(socket, to_tcp(address));
    auto [connect_ec, connect_expired] = co_await within(socket, RELAY_CONNECT_WAIT, *clock, std::move(connect_op));
    if (connect_expired) {
        err_line(fmt::format("Quillrest: relay {} timed out", where));
        co_return Attempt{nullptr, IoError{IoErrorKind::TimedOut, std::string(RELAY_TIMED_OUT_TEXT)}, true};
    }
    if (connect_ec) {
        IoError e = io_error_from(connect_ec);
        err_line(fmt::format("Quillrest: relay {} failed: {}", where, e.text()));
        co_return Attempt{nullptr, std::move(e), true};
    }

    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return Attempt{nullptr, io_error_from(ec), false};
    const auto local = socket.local_endpoint(ec);
    if (ec) co_return Attempt{nullptr, io_error_from(ec), false};
    const auto peer = socket.remote_endpoint(ec);
    if (ec) co_return Attempt{nullptr, io_error_from(ec), false};

    auto context = relay_tls_client_config();
    if (!context) co_return Attempt{nullptr, context.error(), false};
    TlsStream stream(std::move(socket), **context);
    if (auto named = quill::base::tls::expect_server_name(stream.native_handle(), host); !named)
        co_return Attempt{nullptr, IoError{IoErrorKind::InvalidInput, named.error().message()}, false};

    auto handshaking = [](TlsStream& s) -> asio::awaitable<boost::system::error_code> {
        auto [hec] = co_await s.async_handshake(ssl::stream_base::client, AS_TUPLE);
        co_return hec;
    };
    auto handshake_op = handshaking(stream);
    auto [handshake_ec, handshake_expired] =
        co_await within(stream.next_layer(), RELAY_HANDSHAKE_WAIT, *clock, std::move(handshake_op));
    if (handshake_expired || handshake_ec) {
        const std::string text = handshake_expired ? std::string("TLS handshake timed out") : handshake_ec.message();
        err_line(fmt::format("Quillrest: relay TLS to {} failed: {}", where, text));
        co_return Attempt{nullptr, IoError{IoErrorKind::Other, text}, true};
    }
    err_line(fmt::format("Quillrest: relay TLS is up at {}", where));
    auto impl = std::make_unique<RelayTlsConn::Impl>(strand, std::move(stream), std::move(*context), from_tcp(local),
                                                     from_tcp(peer), std::move(clock));
    co_return Attempt{std::make_shared<RelayTlsConn>(std::move(impl)), IoError{}, false};
}

}  // namespace

asio::awaitable<IoResult<std::shared_ptr<RelayTlsConn>>> relay_tls_connect(std::string host, std::uint16_t port,
                                                                          std::shared_ptr<SessionClock> clock) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, AS_TUPLE);
    if (ec) co_return io_error_from(ec);
    std::vector<SocketAddress> addresses;
    for (const auto& entry : results) addresses.push_back(from_tcp(entry.endpoint()));
    if (addresses.empty()) {
        err_line(fmt::format("Quillrest: relay {} did not resolve", host));
        co_return IoError{IoErrorKind::NotFound, std::string(RELAY_NOT_RESOLVED_TEXT)};
    }
    std::stable_partition(addresses.begin(), addresses.end(), [](const SocketAddress& a) { return a.ip.is_v4(); });

    std::optional<IoError> last;
    for (const SocketAddress& address : addresses) {
        auto strand = asio::make_strand(executor);
        Attempt attempt =
            co_await quill::base::async::on_strand(strand, attempt_address, strand, host, address, clock);
        if (attempt.conn) co_return attempt.conn;
        if (!attempt.next_address) co_return attempt.error;
        last = std::move(attempt.error);
    }
    if (!last) co_return IoError{IoErrorKind::NotFound, std::string(RELAY_NOT_REACHED_TEXT)};
    co_return *last;
}

}  // namespace kestrune
