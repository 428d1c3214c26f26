#include "ice/mdns/mdns_conn.hpp"

#include "ice/net/as_tuple.hpp"
#include "ice/net/endpoint.hpp"
#include "ice/util/log.hpp"
#include "platform/network.hpp"
#include "platform/udp_socket.hpp"

#include "base/async/channel.hpp"
#include "base/async/on_strand.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <list>
#include <mutex>
#include <tuple>
#include <variant>

#if defined(SO_REUSEPORT)
#include <boost/asio/detail/socket_option.hpp>
#endif

namespace kestrune {
namespace mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;
using quill::base::async::CloseSignal;

namespace {

constexpr std::size_t READ_BUFFER = 9000;  // the largest mDNS message (RFC 6762, section 17)
constexpr std::uint32_t ANSWER_TTL = 120;

#if defined(SO_REUSEPORT)
// Linux programs that hold the port (avahi among them) set this too; the port is only shared when all do.
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
#endif

MdnsError closed_error() { return MdnsError{std::string(CONN_CLOSED_TEXT)}; }

const udp::endpoint& group_endpoint() {
    static const udp::endpoint group(asio::ip::make_address_v4(MDNS_GROUP_V4), MDNS_PORT);
    return group;
}

// The IPv4 addresses of the adapters that are up, loopback left out: where the group is joined and answers point.
std::vector<asio::ip::address_v4> ipv4_interfaces() {
    std::vector<asio::ip::address_v4> out;
    for (const auto& a : quill::platform::adapter_addresses()) {
        if (a.ipv6 || a.loopback || !a.up) continue;
        error_code ec;
        const auto address = asio::ip::make_address_v4(a.address, ec);
        if (!ec) out.push_back(address);
    }
    return out;
}

}  // namespace

struct Pending {
    std::string name;
    quill::base::async::Sender<QueryAnswer> answer;
};

struct MdnsConn::Impl {
    Impl(asio::any_io_executor ex, std::shared_ptr<quill::base::async::SessionClock> c)
        : executor(ex), socket(std::move(ex)), clock(std::move(c)) {}

    // Guards everything below against the read task, the queries and close().
    std::mutex mutex;
    asio::any_io_executor executor;
    udp::socket socket;
    const std::shared_ptr<quill::base::async::SessionClock> clock;  // what a query's asking again waits on
    SocketAddress local;
    std::vector<std::string> local_names;
    std::vector<asio::ip::address_v4> interfaces;  // where the group was joined
    std::list<std::shared_ptr<Pending>> pending;
    bool closed = false;

    // Sends out of every joined interface; the system's default route alone may lead nowhere.
    void send_to_group_locked(const std::vector<std::uint8_t>& packet) {
        error_code ec;
        if (interfaces.empty()) {
            socket.send_to(asio::buffer(packet), group_endpoint(), 0, ec);
            if (ec) log::debug(log::TARGET_MDNS, "failed to send mDNS packet: {}", ec.message());
            return;
        }
        for (const auto& interface : interfaces) {
            socket.set_option(asio::ip::multicast::outbound_interface(interface), ec);
            if (!ec) socket.send_to(asio::buffer(packet), group_endpoint(), 0, ec);
            if (ec) {
                log::debug(log::TARGET_MDNS, "failed to send mDNS packet on {}: {}", interface.to_string(),
                           ec.message());
            }
        }
    }

    void send_to_group(const std::vector<std::uint8_t>& packet) {
        std::lock_guard lock(mutex);
        if (!closed) send_to_group_locked(packet);
    }

    bool add(const std::shared_ptr<Pending>& p) {
        std::lock_guard lock(mutex);
        if (closed) return false;
        pending.push_back(p);
        return true;
    }

    void remove(const std::shared_ptr<Pending>& p) {
        std::lock_guard lock(mutex);
        pending.remove(p);
    }

    void close() {
        std::list<std::shared_ptr<Pending>> ended;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            error_code ec;
            socket.close(ec);
            ended.swap(pending);
        }
        // Waiting queries see their channel close and end with CONN_CLOSED_TEXT.
        for (auto& p : ended) p->answer.close();
    }

    void deliver(const Message& message) {
        std::lock_guard lock(mutex);
        for (const auto& record : message.addresses) {
            for (const auto& p : pending) {
                if (names_equal(p->name, record.name)) {
                    // A full channel already holds an answer: the first one wins.
                    // The first answer is kept; later ones are dropped.
                    (void)p->answer.try_send(QueryAnswer{record, SocketAddress{record.address, 0}});
                }
            }
        }
    }

    void answer_questions(const Message& message) {
        std::lock_guard lock(mutex);
        if (closed || local_names.empty()) return;
        for (const auto& question : message.questions) {
            if (question.type != rr_type::A && question.type != 255) continue;  // A, or ANY
            for (const auto& name : local_names) {
                if (!names_equal(name, question.name)) continue;
                std::vector<IpAddress> addresses;
                for (const auto& interface : interfaces) addresses.push_back(IpAddress::v4(interface.to_bytes()));
                if (addresses.empty()) continue;
                auto packet = build_response(name, addresses, ANSWER_TTL);
                if (packet) send_to_group_locked(*packet);
            }
        }
    }
};

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<MdnsConn::Impl> impl) {
    std::vector<std::uint8_t> buf(READ_BUFFER);
    for (;;) {
        udp::endpoint from;
        MdnsConn::Impl& conn = *impl;
        auto start = [&conn, &buf, &from](auto handler) {
            std::lock_guard lock(conn.mutex);
            conn.socket.async_receive_from(asio::buffer(buf), from, std::move(handler));
        };
        auto [ec, n] = co_await asio::async_initiate<decltype(AS_TUPLE), void(error_code, std::size_t)>(start, AS_TUPLE);
        if (ec == asio::error::message_size) continue;  // longer than any mDNS message: not for us
        if (ec) {
            if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
                log::warn(log::TARGET_MDNS, "mDNS read failed: {}", ec.message());
            }
            break;
        }
        auto message = parse_message(ByteView(buf.data(), n));
        if (!message) {
            log::debug(log::TARGET_MDNS, "failed to parse mDNS packet: {}", message.error().text);
            continue;
        }
        if (message->is_response()) {
            impl->deliver(*message);
        } else {
            impl->answer_questions(*message);
        }
    }
    impl->close();
}

asio::awaitable<MdnsResult<QueryAnswer>> query_on_strand(std::shared_ptr<MdnsConn::Impl> impl, std::string name,
                                                         CloseSignal cancel) {
    using namespace asio::experimental::awaitable_operators;
    // One question per packet: Chromium's responder drops a query that asks more than one, and the connection
    // only takes IPv4 answers anyway.
    auto packet = build_query(name, {rr_type::A});
    if (!packet) co_return packet.error();
    auto channel = quill::base::async::make_channel<QueryAnswer>(1);
    auto pending = std::make_shared<Pending>(Pending{name, std::move(channel.first)});
    auto& answers = channel.second;
    if (!impl->add(pending)) co_return closed_error();
    struct Remove {
        MdnsConn::Impl& impl;
        const std::shared_ptr<Pending>& pending;
        ~Remove() { impl.remove(pending); }
    } remove{*impl, pending};

    auto& clock = *impl->clock;
    for (;;) {
        if (cancel.is_closed()) co_return MdnsError{std::string(QUERY_CANCELED_TEXT)};
        impl->send_to_group(*packet);
        auto answer = answers.receive();
        auto cancelled = cancel.wait();
        auto tick = clock.sleep_until(clock.now() + QUERY_INTERVAL);
        auto first = co_await (std::move(answer) || std::move(cancelled) || std::move(tick));
        if (first.index() == 0) {
            auto& got = std::get<0>(first);
            if (got) co_return std::move(*got);
            co_return closed_error();
        }
        if (first.index() == 1) co_return MdnsError{std::string(QUERY_CANCELED_TEXT)};
    }
}

}  // namespace

MdnsConn::MdnsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsConn::~MdnsConn() { impl_->close(); }

MdnsResult<std::shared_ptr<MdnsConn>> MdnsConn::start(asio::any_io_executor executor, SocketAddress bind_addr,
                                                      std::vector<std::string> local_names,
                                                      std::shared_ptr<quill::base::async::SessionClock> clock) {
    auto impl = std::make_shared<Impl>(executor, std::move(clock));
    const udp::endpoint endpoint = to_udp_endpoint(bind_addr);
    error_code ec;
    auto fail = [&](std::string_view what) { return MdnsError{fmt::format("mDNS: {}: {}", what, ec.message())}; };
    impl->socket.open(endpoint.protocol(), ec);
    if (ec) return fail("cannot open the socket");
    // The socket works without the preparation.
    (void)quill::platform::prepare_udp_socket(static_cast<std::intptr_t>(impl->socket.native_handle()));
    impl->socket.set_option(udp::socket::reuse_address(true), ec);
    if (ec) return fail("cannot share the port");
#if defined(SO_REUSEPORT)
    impl->socket.set_option(reuse_port(true), ec);
    if (ec) return fail("cannot share the port");
#endif
    impl->socket.bind(endpoint, ec);
    if (ec) return fail(fmt::format("cannot bind {}", bind_addr.to_string()));
    impl->socket.non_blocking(true, ec);
    if (ec) return fail("cannot make the socket non-blocking");
    impl->socket.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return fail("cannot set the multicast hop limit");
    impl->local = from_udp_endpoint(impl->socket.local_endpoint(ec));
    if (ec) return fail("cannot read the bound address");

    if (bind_addr.ip.is_v4()) {
        const auto group = asio::ip::make_address_v4(MDNS_GROUP_V4);
        error_code last;
        for (const auto& interface : ipv4_interfaces()) {
            impl->socket.set_option(asio::ip::multicast::join_group(group, interface), ec);
            if (ec) {
                log::debug(log::TARGET_MDNS, "cannot join the mDNS group on {}: {}", interface.to_string(),
                           ec.message());
                last = ec;
                continue;
            }
            impl->interfaces.push_back(interface);
        }
        if (impl->interfaces.empty()) {
            ec = last ? last : asio::error::make_error_code(asio::error::not_found);
            return fail("cannot join the group on any interface");
        }
    }
    impl->local_names = std::move(local_names);
    auto loop = read_loop(impl);
    asio::co_spawn(executor, std::move(loop), asio::detached);
    return std::shared_ptr<MdnsConn>(new MdnsConn(std::move(impl)));
}

asio::awaitable<MdnsResult<QueryAnswer>> MdnsConn::query(std::string name, CloseSignal cancel) {
    const auto impl = impl_;  // the connection lives while a query waits on it
    // GCC 12: named before the co_await, not built inside it
    auto spawned = quill::base::async::on_strand(asio::make_strand(impl->executor), query_on_strand, impl,
                                                 std::move(name), std::move(cancel));
    co_return co_await std::move(spawned);
}

void MdnsConn::close() { impl_->close(); }

bool MdnsConn::is_closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

SocketAddress MdnsConn::local_addr() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->local;
}

}  // namespace mdns

Result<std::shared_ptr<mdns::MdnsConn>> ice_mdns_conn_new(boost::asio::any_io_executor executor, MulticastDnsMode mode,
                                                          const std::string& host_name,
                                                          const std::string& address_text,
                                                          std::shared_ptr<quill::base::async::SessionClock> clock) {
    if (mode == MulticastDnsMode::Disabled) return std::shared_ptr<mdns::MdnsConn>{};
    std::vector<std::string> local_names;
    if (mode == MulticastDnsMode::QueryAndGather) local_names.push_back(host_name);
    const std::string text = address_text.empty() ? "0.0.0.0:5353" : address_text;
    const auto addr = parse_socket_address(text);
    if (!addr) return IceError(IceErrorKind::ParseIp, WrappedError{std::string(INVALID_SOCKET_ADDR_SYNTAX),
                                                                    "AddrParseError(Socket)"});
    log::info(log::TARGET_MDNS, "mDNS is using {} as dest_addr", text);
    auto conn = mdns::MdnsConn::start(std::move(executor), *addr, std::move(local_names), std::move(clock));
    if (!conn) return mdns::to_ice_error(conn.error());
    return std::move(*conn);
}

std::string ice_mdns_name_new() {
    std::array<std::uint8_t, 16> bytes{};
    quill::base::random_bytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = quill::base::hex_lower(bytes);
    return fmt::format("{}-{}-{}-{}-{}.local", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20, 12));
}

}  // namespace kestrune
