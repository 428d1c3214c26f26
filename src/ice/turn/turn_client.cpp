#include "ice/turn/turn_client.hpp"

#include "ice/net/packet_buffer.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_integrity.hpp"
#include "ice/turn/channel_data.hpp"
#include "ice/turn/relay_tls_conn.hpp"
#include "ice/turn/turn_inbound.hpp"
#include "ice/util/big_endian.hpp"
#include "ice/util/log.hpp"
#include "ice/util/parse_int.hpp"

#include "base/async/async_mutex.hpp"
#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/wait_group.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

namespace kestrune {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quill::base::ByteView;
using quill::base::async::AsyncMutex;
using quill::base::async::CloseSignal;
using quill::base::async::make_channel;
using quill::base::async::Sender;
using quill::base::async::timed_out_error;
using quill::base::async::WaitGroup;
using quill::base::async::with_timeout;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto DEFAULT_RTO = 200ms;
// RFC 8489's Rc and Rm: seven sends, and a last wait of sixteen RTOs.
constexpr int MAX_SENDS = 7;
constexpr int LAST_WAIT_FACTOR = 16;
// A close must not hang on a server that no longer answers.
constexpr auto DEALLOCATE_WAIT = 2s;
constexpr std::uint32_t DEFAULT_LIFETIME_SECONDS = 600;
constexpr int MAX_NONCE_RETRIES = 3;
// Relayed datagrams queued for the agent's receive loop.
constexpr std::size_t RELAY_BUFFER_BYTES = 1 << 20;
// Every message the server can send fits.
constexpr std::size_t RECEIVE_BUFFER_BYTES = 65535;
// Source address ahead of each queued datagram: family, 16 address bytes, port.
constexpr std::size_t SOURCE_PREFIX = 1 + 16 + 2;

IceError turn_error(std::string text) {
    std::string debug = fmt::format("Other(\"{}\")", text);
    return IceError(IceErrorKind::Turn, WrappedError{std::move(text), std::move(debug)});
}

IceError client_closed_error() { return turn_error("turn client closed"); }

std::string error_response_text(std::string_view what, const stun::Message& response) {
    auto code = stun::get_error_code(response);
    if (!code) return fmt::format("{} error response (no error code)", what);
    return fmt::format("{} error response (error {}: {})", what, code->code, code->reason);
}

// The whole wait of one transaction: what the UDP schedule adds up to, so both transports give up together.
Clock::duration transaction_limit(std::chrono::milliseconds rto) {
    return rto * ((1 << (MAX_SENDS - 1)) - 1 + LAST_WAIT_FACTOR);
}

// "host:port", "[v6]:port" or "v6:port" (the last colon splits).
std::optional<std::pair<std::string, std::uint16_t>> split_server_text(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto port = parse_unsigned(text.substr(colon + 1), 0xFFFF);
    if (!port) return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::pair{std::move(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace

struct TurnClient::State {
    asio::any_io_executor executor;
    TurnClientConfig config;
    SocketAddress server;
    bool reliable = false;  // a stream underneath: no retransmissions, padded ChannelData
    std::chrono::milliseconds rto = DEFAULT_RTO;

    // Short-held; never across a wait.
    std::mutex mutex;
    std::map<stun::TransactionId, Sender<stun::Message>> transactions;
    std::string realm;
    std::string nonce;
    std::array<std::uint8_t, 16> key{};
    bool listening = false;
    bool closed = false;
    bool allocating = false;
    bool deallocated = false;
    std::weak_ptr<RelayConn> relay;
    SocketAddress relayed;
    Clock::duration lifetime = std::chrono::seconds(DEFAULT_LIFETIME_SECONDS);
    Clock::time_point allocation_refreshed;
    std::map<IpAddress, Clock::time_point> permissions;  // granted, with the time of the last grant
    struct Binding {
        std::uint16_t number = 0;
        bool bound = false;
        Clock::time_point refreshed;
    };
    std::map<SocketAddress, Binding> bindings;
    std::map<std::uint16_t, SocketAddress> channel_peers;
    std::uint16_t next_channel = turn::MIN_CHANNEL_NUMBER;

    CloseSignal stop;
    WaitGroup tasks;
    // One CreatePermission at a time, so concurrent first sends to one peer ask once.
    AsyncMutex permission_lock;
};

// The relayed transport address as a packet connection: what peers send arrives here, what the agent sends goes
// out through the client's allocation.
class RelayConn final : public PacketConn {
public:
    RelayConn(std::shared_ptr<TurnClient> client, SocketAddress relayed)
        : client_(std::move(client)), relayed_(relayed), buffer_(RELAY_BUFFER_BYTES) {}

    asio::awaitable<IoResult<void>> connect(SocketAddress) override { co_return IoResult<void>{}; }

    asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) override {
        auto got = co_await recv_from(buf);
        if (!got) co_return got.error();
        co_return got->count;
    }

    asio::awaitable<IoResult<RecvFrom>> recv_from(std::span<std::uint8_t> buf) override {
        // Left uninitialised: zeroing 64 KB per datagram would cost more than the copy.
        constexpr std::size_t SCRATCH = SOURCE_PREFIX + PACKET_BUFFER_MAX_PACKET;
        std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[SCRATCH]);
        auto n = co_await buffer_.read(std::span<std::uint8_t>(scratch.get(), SCRATCH));
        if (!n) co_return n.error();
        if (*n < SOURCE_PREFIX) co_return io_error_other("relay: short datagram");
        std::array<std::uint8_t, 16> ip{};
        std::copy_n(scratch.get() + 1, 16, ip.begin());
        RecvFrom out;
        out.source.ip = scratch[0] == 4 ? IpAddress::v4({ip[0], ip[1], ip[2], ip[3]}) : IpAddress::v6(ip);
        out.source.port = boost::endian::load_big_u16(scratch.get() + 17);
        const std::size_t length = *n - SOURCE_PREFIX;
        if (length > buf.size()) co_return IoError{IoErrorKind::InvalidData, std::string(BUFFER_SHORT_TEXT)};
        std::copy_n(scratch.get() + SOURCE_PREFIX, length, buf.begin());
        out.count = length;
        co_return out;
    }

    asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t>) override {
        co_return IoError{IoErrorKind::NotConnected, "relay: send needs a peer address"};
    }

    asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::uint8_t> buf, SocketAddress target) override;

    IoResult<SocketAddress> local_addr() const override { return relayed_; }
    std::optional<SocketAddress> remote_addr() const override { return std::nullopt; }

    // The allocation goes with its relayed connection.
    asio::awaitable<IoResult<void>> close() override;

    // From the client's receive loop; a full queue drops the datagram, as a busy socket would.
    void deliver(const SocketAddress& peer, ByteView data) {
        if (data.size() > PACKET_BUFFER_MAX_PACKET - SOURCE_PREFIX) return;
        std::vector<std::uint8_t> packet(SOURCE_PREFIX + data.size());
        packet[0] = peer.ip.is_v4() ? 4 : 6;
        std::copy_n(peer.ip.bytes().begin(), 16, packet.begin() + 1);
        boost::endian::store_big_u16(packet.data() + 17, peer.port);
        std::copy(data.begin(), data.end(), packet.begin() + SOURCE_PREFIX);
        auto appended = buffer_.append(packet);
        (void)appended;  // a full buffer drops the datagram, as a socket would
    }

    void end() { buffer_.close(); }

private:
    std::shared_ptr<TurnClient> client_;
    SocketAddress relayed_;
    PacketBuffer buffer_;
};

namespace {

using State = TurnClient::State;

// One request and its response. Over UDP the request is sent again after each wait, which doubles; over a stream
// it goes once. Gives the response (success or error class) or a failure once the time is up or the client ends.
asio::awaitable<Result<stun::Message>> round_trip(State& s, const stun::Message& request) {
    auto [sender, receiver] = make_channel<stun::Message>(1);
    const stun::TransactionId id = request.transaction_id();
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) co_return client_closed_error();
        s.transactions.emplace(id, std::move(sender));
    }
    struct Unregister {
        State& s;
        stun::TransactionId id;
        ~Unregister() {
            std::lock_guard lock(s.mutex);
            s.transactions.erase(id);
        }
    } unregister{s, id};

    auto wait = Clock::duration(s.rto);
    for (int send = 1;; ++send) {
        auto sent = co_await s.config.conn->send_to(request.bytes(), s.server);
        if (!sent) co_return to_ice_error(sent.error());
        const bool last = s.reliable || send == MAX_SENDS;
        const Clock::duration limit =
            s.reliable ? transaction_limit(s.rto) : (last ? Clock::duration(s.rto * LAST_WAIT_FACTOR) : wait);
        auto response = co_await with_timeout(receiver.receive(), limit, *s.config.clock);
        if (response) co_return std::move(*response);
        if (response.error() != timed_out_error()) co_return client_closed_error();
        if (last) co_return turn_error("transaction timed out");
        wait *= 2;
    }
}

// A request under the long-term credentials: USERNAME, REALM, NONCE and MESSAGE-INTEGRITY after the attributes
// that `fill` adds. A 438 (stale nonce) is answered with the new nonce, a few times at most.
template <class Fill>
asio::awaitable<Result<stun::Message>> authenticated(State& s, std::uint16_t method, Fill fill) {
    for (int attempt = 0;; ++attempt) {
        std::string realm, nonce;
        std::array<std::uint8_t, 16> key{};
        {
            std::lock_guard lock(s.mutex);
            realm = s.realm;
            nonce = s.nonce;
            key = s.key;
        }
        stun::MessageBuilder builder(stun::MessageType{method, stun::StunClass::Request}, stun::new_transaction_id());
        fill(builder);
        builder.add_text(stun::attr::USERNAME, s.config.username)
            .add_text(stun::attr::REALM, realm)
            .add_text(stun::attr::NONCE, nonce);
        if (!s.config.software.empty()) builder.add_text(stun::attr::SOFTWARE, s.config.software);
        builder.add_message_integrity(key).add_fingerprint();
        auto request = builder.build();
        if (!request) co_return stun::to_ice_error(request.error());
        auto response = co_await round_trip(s, *request);
        if (!response) co_return response.error();
        if (response->type().klass == stun::StunClass::ErrorResponse) {
            auto code = stun::get_error_code(*response);
            auto new_nonce = stun::get_text(*response, stun::attr::NONCE);
            if (code && code->code == 438 && new_nonce && attempt < MAX_NONCE_RETRIES) {
                std::lock_guard lock(s.mutex);
                s.nonce = *new_nonce;
                continue;
            }
            co_return *response;
        }
        // A success must prove it knows the key; one that cannot is not the server's.
        if (!stun::check_message_integrity(*response, key))
            co_return turn_error("response integrity check failed");
        co_return *response;
    }
}

asio::awaitable<Result<void>> create_permission(State& s, const std::vector<IpAddress>& peers) {
    auto fill = [&peers](stun::MessageBuilder& b) {
        for (const IpAddress& ip : peers) b.add_xor_address(stun::attr::XOR_PEER_ADDRESS, SocketAddress{ip, 0});
    };
    auto response = co_await authenticated(s, stun::method::CREATE_PERMISSION, fill);
    if (!response) co_return response.error();
    if (response->type().klass != stun::StunClass::SuccessResponse)
        co_return turn_error(error_response_text("CreatePermission", *response));
    const auto now = s.config.clock->now();
    std::lock_guard lock(s.mutex);
    for (const IpAddress& ip : peers) s.permissions[ip] = now;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> channel_bind(State& s, SocketAddress peer, std::uint16_t number) {
    auto fill = [&](stun::MessageBuilder& b) {
        b.add_channel_number(number).add_xor_address(stun::attr::XOR_PEER_ADDRESS, peer);
    };
    auto response = co_await authenticated(s, stun::method::CHANNEL_BIND, fill);
    if (!response) co_return response.error();
    if (response->type().klass != stun::StunClass::SuccessResponse)
        co_return turn_error(error_response_text("ChannelBind", *response));
    const auto now = s.config.clock->now();
    std::lock_guard lock(s.mutex);
    auto& binding = s.bindings[peer];
    binding.bound = true;
    binding.refreshed = now;
    // A channel binding also installs or refreshes the permission for the peer's address.
    s.permissions[peer.ip] = now;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> refresh_allocation(State& s, std::uint32_t lifetime_seconds) {
    auto fill = [lifetime_seconds](stun::MessageBuilder& b) { b.add_u32(stun::attr::LIFETIME, lifetime_seconds); };
    auto response = co_await authenticated(s, stun::method::REFRESH, fill);
    if (!response) co_return response.error();
    if (response->type().klass != stun::StunClass::SuccessResponse)
        co_return turn_error(error_response_text("Refresh", *response));
    if (lifetime_seconds > 0) {
        auto granted = stun::get_u32(*response, stun::attr::LIFETIME);
        std::lock_guard lock(s.mutex);
        if (granted) s.lifetime = std::chrono::seconds(*granted);
        s.allocation_refreshed = s.config.clock->now();
    }
    co_return Result<void>{};
}

Clock::duration allocation_refresh_after(const State& s) {
    if (s.config.refresh.allocation != Clock::duration::zero()) return s.config.refresh.allocation;
    if (s.lifetime < 2min) return s.lifetime / 2;
    return s.lifetime - 1min;
}

void log_refresh_failure(std::string_view what, const IceError& e) {
    log::warn(log::TARGET_TURN, "failed to refresh {}: {}", what, e.text());
}

// Keeps the allocation, the permissions and the channel bindings alive until the client stops.
asio::awaitable<void> refresh_loop([[maybe_unused]] std::shared_ptr<TurnClient> keep_alive, State& s) {
    while (!s.stop.is_closed()) {
        Clock::time_point next;
        {
            std::lock_guard lock(s.mutex);
            next = s.allocation_refreshed + allocation_refresh_after(s);
            for (const auto& [ip, granted] : s.permissions) next = std::min(next, granted + s.config.refresh.permission);
            for (const auto& [peer, b] : s.bindings)
                if (b.bound) next = std::min(next, b.refreshed + s.config.refresh.channel);
        }
        const auto now = s.config.clock->now();
        if (next > now) {
            // GCC 12: awaited into a local, not in the condition
            auto stopped = co_await with_timeout(s.stop.wait(), next - now, *s.config.clock);
            if (stopped) co_return;
        }

        const auto at = s.config.clock->now();
        bool allocation_due = false;
        std::vector<IpAddress> permissions_due;
        std::vector<std::pair<SocketAddress, std::uint16_t>> channels_due;
        {
            std::lock_guard lock(s.mutex);
            if (s.closed) co_return;
            allocation_due = at >= s.allocation_refreshed + allocation_refresh_after(s);
            for (const auto& [ip, granted] : s.permissions)
                if (at >= granted + s.config.refresh.permission) permissions_due.push_back(ip);
            for (const auto& [peer, b] : s.bindings)
                if (b.bound && at >= b.refreshed + s.config.refresh.channel) channels_due.emplace_back(peer, b.number);
        }
        if (allocation_due) {
            std::uint32_t lifetime = 0;
            {
                std::lock_guard lock(s.mutex);
                lifetime = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(s.lifetime).count());
            }
            auto refreshed = co_await refresh_allocation(s, lifetime);
            if (!refreshed) {
                log_refresh_failure("allocation", refreshed.error());
                // Try again after the permission interval rather than spinning on a failing server.
                std::lock_guard lock(s.mutex);
                s.allocation_refreshed = s.config.clock->now();
            }
        }
        if (!permissions_due.empty()) {
            auto guard = co_await s.permission_lock.lock();
            auto granted = co_await create_permission(s, permissions_due);
            if (!granted) {
                log_refresh_failure("permissions", granted.error());
                std::lock_guard lock(s.mutex);
                for (const IpAddress& ip : permissions_due) s.permissions.erase(ip);
            }
        }
        for (const auto& [peer, number] : channels_due) {
            auto bound = co_await channel_bind(s, peer, number);
            if (!bound) {
                log_refresh_failure("channel binding", bound.error());
                std::lock_guard lock(s.mutex);
                s.bindings[peer].refreshed = s.config.clock->now();
            }
        }
    }
}

// Whether a receive error leaves the connection usable: a UDP socket may report an ICMP error for an earlier
// send and then go on; a stream that failed or ended never recovers.
bool recoverable(const State& s, const IoError& e) {
    if (s.reliable) return false;
    return e.kind == IoErrorKind::ConnectionRefused || e.kind == IoErrorKind::ConnectionReset ||
           e.kind == IoErrorKind::Interrupted || e.kind == IoErrorKind::WouldBlock;
}

void deliver(State& s, const SocketAddress& peer, ByteView data) {
    std::shared_ptr<RelayConn> relay;
    {
        std::lock_guard lock(s.mutex);
        relay = s.relay.lock();
    }
    if (relay) relay->deliver(peer, data);
}

void dispatch(State& s, ByteView bytes) {
    std::optional<stun::Message> holder;
    auto inbound = turn::classify_inbound(bytes, holder);
    if (auto* response = std::get_if<turn::InboundResponse>(&inbound)) {
        std::optional<Sender<stun::Message>> waiter;
        {
            std::lock_guard lock(s.mutex);
            auto it = s.transactions.find(response->message.transaction_id());
            if (it != s.transactions.end()) waiter = it->second;
        }
        // No transaction waits for this id: a late retransmission's answer, or a forgery.
        if (waiter) (void)waiter->try_send(std::move(response->message));  // a waiter that gave up takes no response
    } else if (auto* indication = std::get_if<turn::InboundDataIndication>(&inbound)) {
        deliver(s, indication->peer, indication->data);
    } else if (auto* channel = std::get_if<turn::InboundChannelData>(&inbound)) {
        std::optional<SocketAddress> peer;
        {
            std::lock_guard lock(s.mutex);
            auto it = s.channel_peers.find(channel->channel);
            if (it != s.channel_peers.end()) peer = it->second;
        }
        if (peer) deliver(s, *peer, channel->data);
    }
}

// Wakes every transaction and the relayed connection's reader: nothing more will arrive.
void end_io(State& s) {
    std::map<stun::TransactionId, Sender<stun::Message>> waiting;
    std::shared_ptr<RelayConn> relay;
    {
        std::lock_guard lock(s.mutex);
        s.closed = true;
        waiting.swap(s.transactions);
        relay = s.relay.lock();
    }
    for (auto& [id, sender] : waiting) sender.close();
    if (relay) relay->end();
    s.stop.close();
}

// Holds the client alive while it reads.
asio::awaitable<void> receive_loop([[maybe_unused]] std::shared_ptr<TurnClient> keep_alive, State& s) {
    std::vector<std::uint8_t> buf(RECEIVE_BUFFER_BYTES);
    while (true) {
        auto got = co_await s.config.conn->recv_from(buf);
        if (!got) {
            if (recoverable(s, got.error()) && !s.stop.is_closed()) continue;
            if (!s.stop.is_closed())
                log::debug(log::TARGET_TURN, "turn receive loop ends: {}", got.error().text());
            break;
        }
        // Over UDP anyone can send to the socket; only the server's datagrams count.
        if (!s.reliable && got->source != s.server) continue;
        dispatch(s, ByteView(buf).first(got->count));
    }
    end_io(s);
}

void spawn(State& s, std::shared_ptr<TurnClient> keep,
           asio::awaitable<void> (*body)(std::shared_ptr<TurnClient>, State&)) {
    s.tasks.add();
    auto task = [](asio::awaitable<void> inner, State& st) -> asio::awaitable<void> {
        co_await std::move(inner);
        st.tasks.done();
    };
    auto inner = body(std::move(keep), s);
    asio::co_spawn(s.executor, task(std::move(inner), s), asio::detached);
}

// Gives the allocation back, once, within a bound.
asio::awaitable<void> deallocate(State& s) {
    {
        std::lock_guard lock(s.mutex);
        if (s.deallocated || s.relay.expired() || s.closed) {
            s.deallocated = true;
            co_return;
        }
        s.deallocated = true;
    }
    auto refresh = refresh_allocation(s, 0);
    auto done = co_await with_timeout(std::move(refresh), DEALLOCATE_WAIT, *s.config.clock);
    if (!done) log::debug(log::TARGET_TURN, "deallocation: {}", done.error().message());
}

}  // namespace

asio::awaitable<IoResult<std::size_t>> RelayConn::send_to(std::span<const std::uint8_t> buf, SocketAddress target) {
    State& s = *client_->s_;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) co_return IoError{IoErrorKind::NotConnected, std::string(SOCKET_CLOSED_TEXT)};
    }
    // A peer is reachable only once the server holds a permission for its address.
    bool permitted = false;
    {
        std::lock_guard lock(s.mutex);
        permitted = s.permissions.contains(target.ip);
    }
    if (!permitted) {
        auto guard = co_await s.permission_lock.lock();
        {
            std::lock_guard lock(s.mutex);
            permitted = s.permissions.contains(target.ip);
        }
        if (!permitted) {
            const std::vector<IpAddress> peers{target.ip};
            auto granted = co_await create_permission(s, peers);
            if (!granted) co_return io_error_other(granted.error().text());
        }
    }

    std::optional<std::uint16_t> channel;
    bool start_binding = false;
    std::uint16_t number = 0;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.bindings.find(target);
        if (it != s.bindings.end()) {
            if (it->second.bound) channel = it->second.number;
        } else if (s.next_channel <= turn::MAX_CHANNEL_NUMBER) {
            number = s.next_channel++;
            s.bindings[target] = State::Binding{number, false, {}};
            s.channel_peers[number] = target;
            start_binding = true;
        }
    }

    std::vector<std::uint8_t> wire;
    if (channel) {
        const auto padding = s.reliable ? turn::ChannelDataPadding::ToFour : turn::ChannelDataPadding::None;
        auto encoded = turn::encode_channel_data(*channel, buf, padding);
        if (!encoded) co_return encoded.error();
        wire = std::move(*encoded);
    } else {
        auto indication = stun::MessageBuilder(stun::MessageType{stun::method::SEND, stun::StunClass::Indication},
                                               stun::new_transaction_id())
                              .add_xor_address(stun::attr::XOR_PEER_ADDRESS, target)
                              .add(stun::attr::DATA, buf)
                              .build();
        if (!indication) co_return IoError{IoErrorKind::InvalidInput, indication.error().text};
        wire.assign(indication->bytes().begin(), indication->bytes().end());
    }
    auto sent = co_await s.config.conn->send_to(wire, s.server);
    if (!sent) co_return sent.error();

    if (start_binding) {
        // The first datagram went as a Send indication; later ones use the channel once it is bound.
        auto bind = [](std::shared_ptr<TurnClient> keep, SocketAddress peer,
                       std::uint16_t n) -> asio::awaitable<void> {
            State& st = *keep->s_;
            auto bound = co_await channel_bind(st, peer, n);
            if (!bound) {
                log::debug(log::TARGET_TURN, "channel bind to {} failed: {}", peer.to_string(), bound.error().text());
                std::lock_guard lock(st.mutex);
                st.bindings.erase(peer);
                st.channel_peers.erase(n);
            }
            st.tasks.done();
        };
        s.tasks.add();
        auto task = bind(client_, target, number);
        asio::co_spawn(s.executor, std::move(task), asio::detached);
    }
    co_return buf.size();
}

asio::awaitable<IoResult<void>> RelayConn::close() {
    end();
    co_await deallocate(*client_->s_);
    co_return IoResult<void>{};
}

TurnClient::TurnClient(std::unique_ptr<State> state) : s_(std::move(state)) {}
TurnClient::~TurnClient() = default;

SocketAddress TurnClient::server_addr() const { return s_->server; }

asio::awaitable<Result<std::shared_ptr<TurnClient>>> TurnClient::create(TurnClientConfig config) {
    if (!config.conn) co_return turn_error("turn client needs a connection");
    if (!config.net) co_return turn_error("turn client needs a network access");
    auto split = split_server_text(config.turn_serv_addr);
    if (!split) co_return turn_error(fmt::format("invalid turn server address {}", config.turn_serv_addr));
    auto local = config.conn->local_addr();
    if (!local) co_return to_ice_error(local.error());

    auto state = std::make_unique<State>();
    auto resolved = co_await config.net->resolve(split->first, split->second);
    if (!resolved) co_return to_ice_error(resolved.error());
    const bool want_v4 = local->ip.is_v4();
    auto found = std::find_if(resolved->begin(), resolved->end(),
                              [want_v4](const SocketAddress& a) { return a.ip.is_v4() == want_v4; });
    if (found == resolved->end())
        co_return turn_error(fmt::format("no {} address for turn server {}", want_v4 ? "IPv4" : "IPv6",
                                         config.turn_serv_addr));

    state->executor = co_await asio::this_coro::executor;
    state->server = *found;
    state->reliable = config.conn->as_any().downcast<RelayTlsConn>() != nullptr;
    if (config.rto > std::chrono::milliseconds::zero()) state->rto = config.rto;
    state->realm = config.realm;
    state->config = std::move(config);
    co_return std::shared_ptr<TurnClient>(new TurnClient(std::move(state)));
}

asio::awaitable<Result<void>> TurnClient::listen() {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->closed) co_return client_closed_error();
        if (s_->listening) co_return turn_error("turn client already listening");
        s_->listening = true;
    }
    spawn(*s_, shared_from_this(), &receive_loop);
    co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<PacketConn>>> TurnClient::allocate() {
    State& s = *s_;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) co_return client_closed_error();
        if (s.allocating || !s.relay.expired()) co_return turn_error("turn client already allocated");
        s.allocating = true;
    }

    // First without credentials: the server's 401 names the realm and the nonce to use.
    auto first = stun::MessageBuilder(stun::MessageType{stun::method::ALLOCATE, stun::StunClass::Request},
                                      stun::new_transaction_id())
                     .add_requested_transport(stun::PROTO_UDP)
                     .add_fingerprint()
                     .build();
    if (!first) co_return stun::to_ice_error(first.error());
    auto challenge = co_await round_trip(s, *first);
    if (!challenge) co_return challenge.error();

    stun::Message granted = std::move(*challenge);
    if (granted.type().klass == stun::StunClass::ErrorResponse) {
        auto code = stun::get_error_code(granted);
        auto nonce = stun::get_text(granted, stun::attr::NONCE);
        auto realm = stun::get_text(granted, stun::attr::REALM);
        if (!code || code->code != 401 || !nonce || (!realm && s.config.realm.empty()))
            co_return turn_error(error_response_text("Allocate", granted));
        {
            std::lock_guard lock(s.mutex);
            if (s.config.realm.empty()) s.realm = *realm;
            s.nonce = *nonce;
            s.key = stun::long_term_key(s.config.username, s.realm, s.config.password);
        }
        auto fill = [](stun::MessageBuilder& b) { b.add_requested_transport(stun::PROTO_UDP); };
        auto response = co_await authenticated(s, stun::method::ALLOCATE, fill);
        if (!response) co_return response.error();
        if (response->type().klass != stun::StunClass::SuccessResponse)
            co_return turn_error(error_response_text("Allocate", *response));
        granted = std::move(*response);
    }

    auto relayed = stun::get_xor_address(granted, stun::attr::XOR_RELAYED_ADDRESS);
    if (!relayed) co_return turn_error("allocation without a relayed address");
    auto lifetime = stun::get_u32(granted, stun::attr::LIFETIME);

    auto relay = std::make_shared<RelayConn>(shared_from_this(), *relayed);
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) co_return client_closed_error();
        s.relay = relay;
        s.relayed = *relayed;
        s.lifetime = std::chrono::seconds(lifetime ? *lifetime : DEFAULT_LIFETIME_SECONDS);
        s.allocation_refreshed = s.config.clock->now();
    }
    spawn(s, shared_from_this(), &refresh_loop);
    co_return std::shared_ptr<PacketConn>(std::move(relay));
}

asio::awaitable<Result<void>> TurnClient::close() {
    State& s = *s_;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed && s.stop.is_closed() && s.tasks.count() == 0) co_return Result<void>{};
    }
    co_await deallocate(s);
    s.stop.close();
    auto closed = co_await s.config.conn->close();
    (void)closed;  // a socket that will not close is gone for us all the same
    end_io(s);
    co_await s.tasks.wait();
    co_return Result<void>{};
}

}  // namespace kestrune
