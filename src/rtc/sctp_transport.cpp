#include "rtc/sctp_transport.hpp"

#include "rtc/send_pacer.hpp"
#include "rtc/sctp_send_result.hpp"
#include "rtc/sctp_transport_flight.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/on_strand.hpp"
#include "base/async/with_timeout.hpp"
#include "base/bytes.hpp"
#include "base/output.hpp"
#include "base/utf.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>

#ifdef _WIN32
// Without it usrsctp.h defines uint16_t and its kin as macros, which break <cstdint>'s std:: names.
#define SCTP_STDINT_INCLUDE <stdint.h>
#endif
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace quill::rtc {

namespace asio = boost::asio;
namespace async = base::async;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

struct SctpTransport::Impl : std::enable_shared_from_this<SctpTransport::Impl> {
    Impl(asio::any_io_executor executor, std::shared_ptr<DtlsTransport> d, SctpConfig c)
        : strand(asio::make_strand(executor)), dtls(std::move(d)), config(c) {}

    std::uintptr_t id = 0;
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<DtlsTransport> dtls;
    SctpConfig config;
    struct socket* sock = nullptr;  // set at creation, cleared (on the strand) by the close
    std::weak_ptr<SctpTransport> owner;

    // On the strand.
    ChannelHandler channel_handler;
    StateHandler state_handler;
    std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels;
    std::map<std::uint16_t, async::CloseSignal> acks;  // channels we opened, until their ACK
    std::map<std::uint16_t, std::vector<std::uint8_t>> partial;
    std::set<std::uint16_t> discarding;  // streams whose message in progress went over the limit: its rest is dropped
    std::set<std::uint16_t> reset_after_message;  // refused streams reset once that message's rest has come
    std::size_t early_cost = 0;           // what channels hold for their message handlers, together
    std::vector<std::uint8_t> partial_notification;
    std::set<std::uint16_t> resets_pending;  // outgoing resets that usrsctp refused for now
    // Streams of closed or closing channels until both sides have reset them (RFC 8831 6.7): only then may a new
    // channel take the stream id; before, usrsctp refuses sends on it and the peer's late reset would close the
    // new channel.
    struct StreamReset {
        bool ours = false;
        bool theirs = false;
        async::CloseSignal done;
    };
    std::map<std::uint16_t, StreamReset> resets;
    std::vector<async::CloseSignal*> writers;  // sends waiting for buffer space, and waits for the unsent to fall
    std::unordered_map<std::uint16_t, std::uint64_t> handed;  // bytes usrsctp took for each stream
    bool closed = false;
    async::CloseSignal settled;  // up, failed or closed
    std::atomic<std::size_t> read_holds{0};  // the association reads only while this is 0
    // Whether a read, or a wake-up of the writers, is queued on the strand. usrsctp calls up for each packet, and
    // one queued read takes all that has come by the time it runs: more would find nothing, and the strand would
    // run late by all of them (a message of 256 KiB queued 230 reads; under load its delivery took seconds).
    std::atomic<bool> read_queued{false};
    std::atomic<bool> wake_queued{false};
    std::vector<std::uint8_t> read_buffer;  // on the strand, made at the first read

    // The rate our packets are paced at (pacing_rate() of the association's congestion window and round trip; 0:
    // none), which the DTLS strand reads and asks to have measured again. Measured here, on the strand of our sends:
    // a send that finds another thread holding the association leaves its message queued for that thread to send,
    // and a status query sends nothing, so a message sent while the DTLS strand queried waited, unsent, until some
    // later packet (seconds under load, or for ever).
    struct Pace {
        std::atomic<double> rate{0};
        std::atomic<bool> asked{false};
    };
    std::shared_ptr<Pace> pace = std::make_shared<Pace>();
    void measure_pace();

    // Packets from DTLS reach usrsctp only while this is open; the close shuts it first, so no packet goes in
    // while (or after) the socket is closed and its address deregistered on another thread.
    struct InputGate {
        std::mutex mutex;
        bool open = true;
    };
    std::shared_ptr<InputGate> input = std::make_shared<InputGate>();

    // What keeps our data on the wire under what the peer can hold (sctp_transport_flight.hpp): sees our packets on
    // usrsctp's threads and the peer's on the DTLS strand.
    struct Flight {
        explicit Flight(std::size_t floor) : window(floor) {}
        std::mutex mutex;
        SctpFlightWindow window;
    };
    std::shared_ptr<Flight> flight = std::make_shared<Flight>(config.flight_floor);

    void set_state(SctpState next);
    void receive();
    // After the last hold: what a hold stopped among the channels' kept messages, then the reading.
    void read_on();
    void take_notification(std::span<const std::uint8_t> n);
    void take_fragment(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> bytes, bool last);
    void hold_early(DataChannel& channel, DataChannelMessage m);
    // Hands the channel's kept messages to its handler, in order, stopping while a hold on the reading lives.
    void deliver_early(DataChannel& channel);
    void refuse_channel(std::uint16_t sid, const std::string& why);
    void take_message(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data);
    SctpSendResult send_raw(std::uint16_t sid, std::uint32_t ppid, bool ordered, const DataChannelOpen* reliability,
                            std::span<const std::uint8_t> data);
    void reset_stream(std::uint16_t sid);
    void reset_done(std::uint16_t sid, bool ours);
    void reset_again_later(std::uint16_t sid);
    void channel_closed(std::uint16_t sid);
    void wake_writers() {
        for (auto* w : writers) w->close();
    }
    void shut();
    // Attaches to DTLS and sends our INIT, once; false when the association has ended or cannot begin.
    bool begin();
    bool begun = false;

    // The bodies of start, open_channel and close, run on the strand.
    static asio::awaitable<Result<void>> start_on_strand(std::shared_ptr<SctpTransport> self);
    static asio::awaitable<Result<std::shared_ptr<DataChannel>>> open_channel_on_strand(
        std::shared_ptr<SctpTransport> self, DataChannelOpen open);
    static asio::awaitable<void> close_on_strand(std::shared_ptr<SctpTransport> self);
    // The body of DataChannel::close, run on the strand.
    static asio::awaitable<void> close_channel_on_strand(std::shared_ptr<Impl> impl,
                                                         std::shared_ptr<DataChannel> channel);
};

namespace {

std::mutex registry_mutex;
std::map<std::uintptr_t, std::weak_ptr<SctpTransport::Impl>>& registry() {
    static std::map<std::uintptr_t, std::weak_ptr<SctpTransport::Impl>> r;
    return r;
}
std::atomic<std::uintptr_t> next_id{1};

std::shared_ptr<SctpTransport::Impl> lookup(void* addr) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(reinterpret_cast<std::uintptr_t>(addr));
    return it == registry().end() ? nullptr : it->second.lock();
}

// usrsctp's packets out: encrypted by the DTLS transport, in the order usrsctp gave them.
int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    auto impl = lookup(addr);
    if (!impl) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    {
        std::lock_guard lock(impl->flight->mutex);
        impl->flight->window.outgoing(std::span<const std::uint8_t>(bytes, length), SctpFlightWindow::Clock::now());
    }
    impl->dtls->post_send(std::vector<std::uint8_t>(bytes, bytes + length));
    return 0;
}

void upcall(struct socket* sock, void* arg, int) {
    auto impl = lookup(arg);
    if (!impl) return;
    const int events = usrsctp_get_events(sock);
    // Deferred: the upcall comes from inside usrsctp_conninput on the DTLS strand (or from usrsctp's timer thread,
    // where this is a plain post), so the message is read on the same thread once that step ends.
    // A step clears its flag before it looks, so what comes after the look queues a step of its own.
    if ((events & SCTP_EVENT_READ) && !impl->read_queued.exchange(true)) {
        asio::defer(impl->strand, [impl] {
            impl->read_queued.store(false);
            impl->receive();
        });
    }
    if ((events & SCTP_EVENT_WRITE) && !impl->wake_queued.exchange(true)) {
        asio::defer(impl->strand, [impl] {
            impl->wake_queued.store(false);
            impl->wake_writers();
        });
    }
}

void initialise_usrsctp() {
    static std::once_flag once;
    std::call_once(once, [] {
        usrsctp_init(0, conn_output, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_asconf_enable(0);
        usrsctp_sysctl_set_sctp_auth_enable(0);
        usrsctp_sysctl_set_sctp_blackhole(2);
        // Room for a full send buffer of small chunks.
        usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
        usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
        // What the flight window adds to the peer's window for each chunk out (sctp_transport_flight.hpp).
        usrsctp_sysctl_set_sctp_peer_chunk_oh(SCTP_PEER_CHUNK_OVERHEAD);
    });
}

sockaddr_conn conn_address(std::uintptr_t id, std::uint16_t port) {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
#ifdef HAVE_SCONN_LEN
    a.sconn_len = sizeof a;
#endif
    a.sconn_port = boost::endian::native_to_big(port);
    a.sconn_addr = reinterpret_cast<void*>(id);
    return a;
}

template <class T>
bool set_option(struct socket* sock, int level, int name, const T& value) {
    return usrsctp_setsockopt(sock, level, name, &value, static_cast<socklen_t>(sizeof value)) == 0;
}

}  // namespace

std::string_view data_channel_state_name(DataChannelState state) {
    switch (state) {
        case DataChannelState::Connecting: return "connecting";
        case DataChannelState::Open: return "open";
        case DataChannelState::Closing: return "closing";
        case DataChannelState::Closed: return "closed";
    }
    return "unknown";
}

// ---- the association ----

void SctpTransport::Impl::set_state(SctpState next) {
    auto transport = owner.lock();
    if (!transport) return;
    const SctpState now = transport->state_.load();
    if (now == next || now == SctpState::Closed || now == SctpState::Failed) return;
    transport->state_.store(next);
    if (next != SctpState::Connecting) settled.close();
    if (state_handler && next != SctpState::Connecting) state_handler(next);
}

void SctpTransport::Impl::read_on() {
    std::vector<std::shared_ptr<DataChannel>> kept;
    for (const auto& [sid, channel] : channels) {
        if (!channel->early_.empty() && channel->message_handler_) kept.push_back(channel);
    }
    for (const auto& channel : kept) deliver_early(*channel);
    receive();
}

void SctpTransport::Impl::receive() {
    if (sock == nullptr) return;
    // Kept, not made anew for each read: zeroing 256 KiB costs more than most reads (1 ms with the sanitizers).
    if (read_buffer.empty()) read_buffer.resize(256 * 1024);
    auto& buf = read_buffer;
    for (;;) {
        if (read_holds.load() > 0) return;  // the last hold's release reads on
        sctp_rcvinfo info{};
        socklen_t info_length = sizeof info;
        unsigned int info_type = 0;
        int flags = 0;
        sockaddr_conn from{};
        socklen_t from_length = sizeof from;
        ssize_t n = usrsctp_recvv(sock, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &from_length, &info,
                                  &info_length, &info_type, &flags);
        if (n < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN) return;
            if (errno == ENOTCONN) return;  // before the association is up
            set_state(SctpState::Failed);
            shut();
            return;
        }
        if (n == 0) {
            // The peer shut the association down.
            set_state(SctpState::Closed);
            shut();
            return;
        }
        std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
        if (flags & MSG_NOTIFICATION) {
            partial_notification.insert(partial_notification.end(), got.begin(), got.end());
            if (flags & MSG_EOR) {
                auto whole = std::exchange(partial_notification, {});
                take_notification(whole);
            }
            continue;
        }
        if (info_type != SCTP_RECVV_RCVINFO) continue;
        take_fragment(info.rcv_sid, boost::endian::big_to_native(info.rcv_ppid), got, (flags & MSG_EOR) != 0);
        if (sock == nullptr) return;
    }
}

void SctpTransport::Impl::take_notification(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return;
    sctp_notification n{};
    std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
    switch (n.sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE: {
            const auto& c = n.sn_assoc_change;
            if (c.sac_state == SCTP_COMM_UP) {
                measure_pace();
                set_state(SctpState::Connected);
            } else if (c.sac_state == SCTP_COMM_LOST || c.sac_state == SCTP_SHUTDOWN_COMP ||
                       c.sac_state == SCTP_CANT_STR_ASSOC) {
                auto transport = owner.lock();
                const bool was_up = transport && transport->state_.load() == SctpState::Connected;
                set_state(was_up ? SctpState::Closed : SctpState::Failed);
                shut();
            }
            break;
        }
        case SCTP_STREAM_RESET_EVENT: {
            if (bytes.size() < sizeof(sctp_stream_reset_event)) break;
            sctp_stream_reset_event e{};
            std::memcpy(&e, bytes.data(), sizeof e);
            const std::size_t count =
                (std::min<std::size_t>(e.strreset_length, bytes.size()) - sizeof(sctp_stream_reset_event)) /
                sizeof(std::uint16_t);
            std::vector<std::uint16_t> streams(count);
            std::memcpy(streams.data(), bytes.data() + sizeof(sctp_stream_reset_event), count * sizeof(std::uint16_t));
            const bool refused = (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
            if ((e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0) {
                for (auto sid : streams) {
                    if (!refused) {
                        reset_done(sid, true);
                        continue;
                    }
                    // The peer turned our reset down for now: ask again shortly.
                    if (resets.contains(sid)) reset_again_later(sid);
                }
            }
            if ((e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0 && !refused) {
                // The peer reset its outgoing stream: the channel is closing from its side; we reset ours and it
                // is closed (RFC 8831 6.7). Whatever was under way on the stream is over.
                for (auto sid : streams) {
                    discarding.erase(sid);
                    partial.erase(sid);
                    if (reset_after_message.erase(sid) != 0) reset_stream(sid);
                    auto it = channels.find(sid);
                    if (it != channels.end()) {
                        if (it->second->state() != DataChannelState::Closing) reset_stream(sid);
                        channel_closed(sid);
                    }
                    reset_done(sid, false);
                }
            }
            break;
        }
        default:
            break;
    }
}

// One piece of a message: joined to the rest of it, up to our max-message-size. A message that would pass it is not
// kept: its stream is reset, and what is still to come of it is dropped as it comes.
void SctpTransport::Impl::take_fragment(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> bytes,
                                        bool last) {
    if (discarding.contains(sid)) {
        if (!last) return;
        discarding.erase(sid);
        if (reset_after_message.erase(sid) != 0) reset_stream(sid);
        return;
    }
    auto& pending = partial[sid];
    const std::size_t limit = config.max_message_size;
    if (limit != 0 && pending.size() + bytes.size() > limit) {
        partial.erase(sid);
        if (!last) discarding.insert(sid);
        refuse_channel(sid, "the viewer sent a message longer than our max-message-size of " + std::to_string(limit) +
                                " bytes");
        return;
    }
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    if (!last) return;
    auto whole = std::move(pending);
    partial.erase(sid);
    take_message(sid, ppid, std::move(whole));
}

// A message for a channel whose message handler is not set yet, kept for it within the association's budget.
void SctpTransport::Impl::hold_early(DataChannel& channel, DataChannelMessage m) {
    const std::size_t cost = std::max(m.data.size(), EARLY_MESSAGE_COST);
    if (early_cost + cost > config.early_limit) {
        refuse_channel(channel.id(), "more than " + std::to_string(config.early_limit) +
                                         " bytes of messages came before the program took them");
        return;
    }
    early_cost += cost;
    channel.early_cost_ += cost;
    channel.early_.push_back(std::move(m));
}

void SctpTransport::Impl::deliver_early(DataChannel& channel) {
    std::size_t given = 0;
    while (given < channel.early_.size() && channel.message_handler_ && read_holds.load() == 0) {
        auto m = std::move(channel.early_[given++]);
        const std::size_t cost = std::max(m.data.size(), EARLY_MESSAGE_COST);
        channel.early_cost_ -= cost;
        early_cost -= cost;
        channel.message_handler_(std::move(m));
    }
    auto& early = channel.early_;
    early.erase(early.begin(), early.begin() + static_cast<std::ptrdiff_t>(std::min(given, early.size())));
}

// Closes the channel of a stream at once, for a reason of the peer's making: our side of the stream is reset (so
// the peer closes its side) and what the channel held is let go.
void SctpTransport::Impl::refuse_channel(std::uint16_t sid, const std::string& why) {
    base::err_line("Quillrest: closed data channel " + std::to_string(sid) + ": " + why);
    auto it = channels.find(sid);
    if (it != channels.end()) {
        auto& channel = *it->second;
        early_cost -= channel.early_cost_;
        channel.early_cost_ = 0;
        channel.early_.clear();
        channel.state_.store(DataChannelState::Closing);
    }
    // Mid-message, our reset waits for the rest of it: the peer answers ours with its own reset, and usrsctp was
    // seen to answer that one "in progress" for good when it came before the data it names (the channel then
    // never closes on the peer's side).
    if (discarding.contains(sid)) {
        resets.try_emplace(sid);
        reset_after_message.insert(sid);
    } else {
        reset_stream(sid);
    }
    channel_closed(sid);
}

void SctpTransport::Impl::take_message(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data) {
    if (ppid == ppid::DCEP) {
        if (data.empty()) return;
        if (data[0] == DCEP_OPEN) {
            auto open = parse_dcep_open(data);
            if (!open) return;  // a malformed open is ignored; the peer's channel never opens
            if (channels.contains(sid)) return;
            // The peer opens a stream only once it has seen both resets of its last channel through: what is left
            // of ours is over.
            if (auto r = resets.find(sid); r != resets.end()) {
                r->second.done.close();
                resets.erase(r);
            }
            auto transport = owner.lock();
            if (!transport) return;
            auto channel = std::make_shared<DataChannel>(transport, sid, std::move(*open));
            channels[sid] = channel;
            const auto ack = write_dcep_ack();
            // Unchecked: the channel is open either way, and the peer may send on it before the ACK comes.
            (void)send_raw(sid, ppid::DCEP, true, nullptr, ack);
            if (channel_handler) channel_handler(channel);
        } else if (data[0] == DCEP_ACK) {
            auto it = acks.find(sid);
            if (it != acks.end()) {
                if (auto c = channels.find(sid); c != channels.end()) c->second->state_.store(DataChannelState::Open);
                it->second.close();
                acks.erase(it);
            }
        }
        return;
    }
    auto it = channels.find(sid);
    if (it == channels.end()) return;
    DataChannelMessage m;
    switch (ppid) {
        case ppid::STRING:
            m.is_text = true;
            m.data = std::move(data);
            break;
        case ppid::BINARY:
            m.data = std::move(data);
            m.is_text = base::utf8_valid(m.text());
            break;
        case ppid::STRING_EMPTY:
            m.is_text = true;
            break;
        case ppid::BINARY_EMPTY:
            break;
        default:
            return;  // the deprecated partial PPIDs and anything unknown
    }
    auto& channel = *it->second;
    if (channel.message_handler_ && channel.early_.empty()) {
        channel.message_handler_(std::move(m));
    } else {
        hold_early(channel, std::move(m));
    }
}

SctpSendResult SctpTransport::Impl::send_raw(std::uint16_t sid, std::uint32_t ppid, bool ordered,
                                             const DataChannelOpen* reliability,
                                             std::span<const std::uint8_t> data) {
    if (sock == nullptr) return SctpSendResult::of_errno(ENOTCONN);
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = sid;
    spa.sendv_sndinfo.snd_ppid = boost::endian::native_to_big(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (ordered ? 0 : SCTP_UNORDERED);
    if (reliability != nullptr) {
        const auto type = static_cast<std::uint8_t>(reliability->channel_type) & 0x7F;
        if (type == 0x01 || type == 0x02) {
            spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
            spa.sendv_prinfo.pr_policy = type == 0x01 ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
            spa.sendv_prinfo.pr_value = reliability->reliability;
        }
    }
    const ssize_t n = usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa,
                                    static_cast<socklen_t>(sizeof spa), SCTP_SENDV_SPA, 0);
    if (n < 0) return SctpSendResult::of_errno(errno);
    handed[sid] += data.size();
    return {};
}

void SctpTransport::Impl::reset_stream(std::uint16_t sid) {
    if (sock == nullptr) return;
    resets.try_emplace(sid);
    alignas(sctp_reset_streams) std::uint8_t storage[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)]{};
    auto* srs = reinterpret_cast<sctp_reset_streams*>(storage);
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = sid;
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(sizeof storage)) != 0) {
        // Another reset is under way: try again shortly.
        reset_again_later(sid);
    }
}

namespace {

asio::awaitable<void> reset_after_pause(std::shared_ptr<SctpTransport::Impl> self, std::uint16_t sid) {
    co_await self->config.clock->sleep_until(self->config.clock->now() + 50ms);
    self->resets_pending.erase(sid);
    if (auto r = self->resets.find(sid); r != self->resets.end() && !r->second.ours) self->reset_stream(sid);
}

}  // namespace

// Asks for the stream's outgoing reset again in 50 ms, unless it has completed by then.
void SctpTransport::Impl::reset_again_later(std::uint16_t sid) {
    if (!resets_pending.insert(sid).second) return;
    asio::co_spawn(strand, reset_after_pause(shared_from_this(), sid), asio::detached);
}

// One direction of a stream's reset has completed; once both have, the stream id is free again.
void SctpTransport::Impl::reset_done(std::uint16_t sid, bool ours) {
    auto r = resets.find(sid);
    if (r == resets.end()) return;
    (ours ? r->second.ours : r->second.theirs) = true;
    if (!r->second.ours || !r->second.theirs) return;
    r->second.done.close();
    resets.erase(r);
}

void SctpTransport::Impl::channel_closed(std::uint16_t sid) {
    auto it = channels.find(sid);
    if (it == channels.end()) return;
    auto channel = it->second;
    channels.erase(it);
    partial.erase(sid);
    {
        // What the channel left unsent is gone with it (a partially reliable channel's given-up messages), so a
        // channel that takes the stream next starts even.
        std::lock_guard lock(flight->mutex);
        handed[sid] = flight->window.left(sid);
    }
    // A closed channel's held messages stay for a handler set later, but no longer count against the budget.
    early_cost -= channel->early_cost_;
    channel->early_cost_ = 0;
    if (auto a = acks.find(sid); a != acks.end()) {
        a->second.close();
        acks.erase(a);
    }
    channel->state_.store(DataChannelState::Closed);
    if (channel->close_handler_ && !channel->close_reported_) {
        channel->close_reported_ = true;
        channel->close_handler_();
    }
}

void SctpTransport::Impl::measure_pace() {
    pace->asked.store(false);
    if (sock == nullptr) return;
    sctp_status status{};
    socklen_t length = sizeof status;
    std::optional<double> rate;
    if (usrsctp_getsockopt(sock, IPPROTO_SCTP, SCTP_STATUS, &status, &length) == 0) {
        // The round trip the flight window smooths from every SACK, once it has one: after a quiet spell usrsctp's
        // still holds the viewer's delayed SACKs, and paced the next burst (a file asked for) at a tenth of the
        // path's rate for most of a second.
        auto rtt = std::chrono::milliseconds(status.sstat_primary.spinfo_srtt);
        std::optional<std::chrono::microseconds> smoothed;
        {
            std::lock_guard lock(flight->mutex);
            smoothed = flight->window.smoothed_rtt();
        }
        if (smoothed) rtt = std::chrono::ceil<std::chrono::milliseconds>(*smoothed);
        rate = pacing_rate(status.sstat_primary.spinfo_cwnd, rtt);
    }
    pace->rate.store(rate.value_or(0));
}

void SctpTransport::Impl::shut() {
    if (closed) return;
    closed = true;
    {
        // The receive is unhooked first: from here no packet from DTLS reaches usrsctp (one under way when the
        // gate is taken has gone in before), so none goes in while, or after, the socket is closed and its
        // address deregistered below.
        std::lock_guard gate(input->mutex);
        input->open = false;
    }
    std::vector<std::uint16_t> ids;
    for (const auto& [sid, c] : channels) ids.push_back(sid);
    for (auto sid : ids) channel_closed(sid);
    for (auto& [sid, r] : resets) r.done.close();
    resets.clear();
    wake_writers();
    if (sock != nullptr) {
        usrsctp_set_upcall(sock, nullptr, nullptr);
        linger l{1, 0};  // ABORT rather than a graceful shutdown that nobody would wait for
        set_option(sock, SOL_SOCKET, SO_LINGER, l);
        usrsctp_close(sock);
        sock = nullptr;
    }
    pace->rate.store(0);
    usrsctp_deregister_address(reinterpret_cast<void*>(id));
    {
        std::lock_guard lock(registry_mutex);
        registry().erase(id);
    }
    settled.close();
}

// ---- the transport ----

Result<std::shared_ptr<SctpTransport>> SctpTransport::create(asio::any_io_executor executor,
                                                             std::shared_ptr<DtlsTransport> dtls, SctpConfig config) {
    initialise_usrsctp();
    auto impl = std::make_shared<Impl>(executor, dtls, config);
    impl->id = next_id.fetch_add(1);
    std::shared_ptr<SctpTransport> t(new SctpTransport());
    t->impl_ = impl;
    impl->owner = t;
    {
        std::lock_guard lock(registry_mutex);
        registry()[impl->id] = impl;
    }
    usrsctp_register_address(reinterpret_cast<void*>(impl->id));
    const std::uintptr_t id = impl->id;

    auto fail = [&](const std::string& what) -> Result<std::shared_ptr<SctpTransport>> {
        Error e("SCTP: " + what + ": " + std::strerror(errno));
        impl->shut();
        return e;
    };
    impl->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (impl->sock == nullptr) return fail("socket");
    struct socket* sock = impl->sock;
    if (usrsctp_set_non_blocking(sock, 1) != 0) return fail("non-blocking");
    if (usrsctp_set_upcall(sock, upcall, reinterpret_cast<void*>(id)) != 0) return fail("upcall");
    const int on = 1;
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    sctp_initmsg init{};
    init.sinit_num_ostreams = SCTP_STREAMS;
    init.sinit_max_instreams = SCTP_STREAMS;
    sctp_paddrparams path{};
    path.spp_flags = SPP_PMTUD_DISABLE;
    path.spp_pathmtu = config.mtu;
    const int send_buffer = static_cast<int>(config.send_buffer);
    const int receive_buffer = static_cast<int>(config.receive_buffer);
    // Each failing option names itself in the error.
    if (!set_option(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)) return fail("socket option SCTP_RECVRCVINFO");
    if (!set_option(sock, IPPROTO_SCTP, SCTP_NODELAY, on)) return fail("socket option SCTP_NODELAY");
    if (!set_option(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) {
        return fail("socket option SCTP_ENABLE_STREAM_RESET");
    }
    if (!set_option(sock, IPPROTO_SCTP, SCTP_INITMSG, init)) return fail("socket option SCTP_INITMSG");
    if (!set_option(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path)) {
        return fail("socket option SCTP_PEER_ADDR_PARAMS");
    }
    if (!set_option(sock, SOL_SOCKET, SO_SNDBUF, send_buffer)) return fail("socket option SO_SNDBUF");
    if (!set_option(sock, SOL_SOCKET, SO_RCVBUF, receive_buffer)) return fail("socket option SO_RCVBUF");
    const std::pair<std::uint16_t, const char*> events[] = {{SCTP_ASSOC_CHANGE, "SCTP_ASSOC_CHANGE"},
                                                            {SCTP_STREAM_RESET_EVENT, "SCTP_STREAM_RESET_EVENT"}};
    for (const auto& [type, name] : events) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        if (!set_option(sock, IPPROTO_SCTP, SCTP_EVENT, event)) return fail(std::string("event ") + name);
    }
    auto local = conn_address(id, config.local_port);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
    return t;
}

bool SctpTransport::Impl::begin() {
    if (begun || closed || sock == nullptr) return begun;
    begun = true;
    // Incoming SCTP packets: handed to usrsctp from the DTLS strand.
    dtls->on_data([id = id, input = input, flight = flight](std::span<const std::uint8_t> packet) {
        std::optional<std::vector<std::uint8_t>> lowered;
        {
            // Not held while usrsctp takes the packet: it may send from inside, and conn_output takes it.
            std::lock_guard lock(flight->mutex);
            lowered = flight->window.incoming(packet, SctpFlightWindow::Clock::now());
        }
        if (lowered) packet = *lowered;
        std::lock_guard gate(input->mutex);
        if (input->open) usrsctp_conninput(reinterpret_cast<void*>(id), packet.data(), packet.size(), 0);
    });
    // Our packets leave paced by the association's own congestion window and round trip, as last measured.
    dtls->set_pacing([pace = pace, weak = weak_from_this()]() -> std::optional<double> {
        if (!pace->asked.exchange(true)) {
            if (auto impl = weak.lock()) asio::post(impl->strand, [impl] { impl->measure_pace(); });
        }
        const double rate = pace->rate.load();
        if (rate <= 0) return std::nullopt;
        return rate;
    });
    auto remote = conn_address(id, config.remote_port);
    if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        base::err_line(std::string("Quillrest: SCTP could not begin its association: ") + std::strerror(errno));
        set_state(SctpState::Failed);
        shut();
        return false;
    }
    if (auto transport = owner.lock(); transport && transport->state_.load() == SctpState::New) {
        transport->state_.store(SctpState::Connecting);
    }
    return true;
}

SctpTransport::~SctpTransport() {
    // The association's tasks hold the Impl; a transport dropped without close() is shut on its strand.
    auto impl = impl_;
    if (impl) asio::post(impl->strand, [impl] { impl->shut(); });
}

void SctpTransport::on_data_channel(ChannelHandler handler) {
    asio::post(impl_->strand, [impl = impl_, h = std::move(handler)]() mutable { impl->channel_handler = std::move(h); });
}

void SctpTransport::on_state_change(StateHandler handler) {
    asio::post(impl_->strand, [impl = impl_, h = std::move(handler)]() mutable { impl->state_handler = std::move(h); });
}

asio::awaitable<Result<void>> SctpTransport::start() {
    // On the strand, after the handlers set before this call: the first channel the peer opens (it may come with
    // the association's own set-up) finds its handler in place.
    co_return co_await async::on_strand(impl_->strand, &Impl::start_on_strand, shared_from_this());
}

asio::awaitable<Result<void>> SctpTransport::Impl::start_on_strand(std::shared_ptr<SctpTransport> self) {
    auto impl = self->impl_;
    if (!impl->begin()) co_return Error("SCTP: the association could not begin");
    // GCC 12: awaited into a local, not in the condition
    auto r = co_await async::with_timeout(impl->settled.wait(), impl->config.connect_timeout, *impl->config.clock);
    if (!r) {
        co_await self->close();
        co_return Error("SCTP: the association did not come up in time");
    }
    if (self->state_.load() != SctpState::Connected) co_return Error("SCTP: the association failed");
    co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<DataChannel>>> SctpTransport::open_channel(DataChannelOpen open) {
    co_return co_await async::on_strand(impl_->strand, &Impl::open_channel_on_strand, shared_from_this(),
                                        std::move(open));
}

asio::awaitable<Result<std::shared_ptr<DataChannel>>> SctpTransport::Impl::open_channel_on_strand(
    std::shared_ptr<SctpTransport> self, DataChannelOpen open) {
    auto impl = self->impl_;
    if (self->state_.load() != SctpState::Connected) co_return Error("SCTP: not connected");
    // RFC 8832 6: the DTLS client takes even stream ids, the server odd ones. The lowest free one, waiting for it
    // while its last channel's reset is still under way; if that takes too long (a peer that never resets its
    // side), one that is free at once.
    const std::uint16_t first = impl->dtls->role() == DtlsRole::Client ? 0 : 1;
    auto& clock = *impl->config.clock;
    const auto wait_until = clock.now() + 5s;
    bool waited_enough = false;
    std::uint16_t sid = first;
    for (;;) {
        sid = first;
        while (impl->channels.contains(sid) || (waited_enough && impl->resets.contains(sid))) {
            if (sid + 2 >= SCTP_STREAMS) co_return Error("SCTP: no free stream");
            sid = static_cast<std::uint16_t>(sid + 2);
        }
        auto r = impl->resets.find(sid);
        if (r == impl->resets.end()) break;
        const auto done = r->second.done;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - clock.now());
        auto reset = co_await async::with_timeout(done.wait(), std::max(left, 0ms), clock);
        if (self->state_.load() != SctpState::Connected) co_return Error("SCTP: not connected");
        if (!reset) waited_enough = true;
    }
    auto channel = std::make_shared<DataChannel>(self, sid, open);
    channel->state_.store(DataChannelState::Connecting);
    impl->channels[sid] = channel;
    async::CloseSignal acked;
    impl->acks[sid] = acked;
    if (const auto sent = impl->send_raw(sid, ppid::DCEP, true, nullptr, write_dcep_open(open)); !sent.sent()) {
        impl->channel_closed(sid);
        co_return Error(std::string("SCTP: sending DATA_CHANNEL_OPEN: ") + std::strerror(sent.error));
    }
    // GCC 12: awaited into a local, not in the condition
    auto waited = co_await async::with_timeout(acked.wait(), 10s, clock);
    if (!waited || channel->state() != DataChannelState::Open) co_return Error("SCTP: the channel was not acknowledged");
    co_return channel;
}

asio::awaitable<void> SctpTransport::close() {
    co_await async::on_strand(impl_->strand, &Impl::close_on_strand, shared_from_this());
}

asio::awaitable<void> SctpTransport::Impl::close_on_strand(std::shared_ptr<SctpTransport> self) {
    self->impl_->set_state(SctpState::Closed);
    self->impl_->shut();
    co_return;
}

// ---- channels ----

DataChannel::DataChannel(std::shared_ptr<SctpTransport> transport, std::uint16_t id, DataChannelOpen open)
    : transport_(transport), id_(id), open_(std::move(open)) {}

void DataChannel::on_message(MessageHandler handler) {
    auto t = transport_.lock();
    if (!t) return;
    asio::post(t->impl_->strand, [self = shared_from_this(), impl = t->impl_, h = std::move(handler)]() mutable {
        self->message_handler_ = std::move(h);
        impl->deliver_early(*self);
    });
}

namespace {

// Lets the association read on when the last hold goes, on the association's strand.
struct ReceiveHold {
    explicit ReceiveHold(std::shared_ptr<SctpTransport::Impl> i) : impl(std::move(i)) { impl->read_holds.fetch_add(1); }
    ReceiveHold(const ReceiveHold&) = delete;
    ReceiveHold& operator=(const ReceiveHold&) = delete;
    ~ReceiveHold() {
        if (impl->read_holds.fetch_sub(1) == 1) asio::post(impl->strand, [impl = impl] { impl->read_on(); });
    }
    std::shared_ptr<SctpTransport::Impl> impl;
};

}  // namespace

std::shared_ptr<void> DataChannel::hold_receiving() {
    auto t = transport_.lock();
    if (!t) return nullptr;
    return std::make_shared<ReceiveHold>(t->impl_);
}

void DataChannel::on_close(CloseHandler handler) {
    auto t = transport_.lock();
    if (!t) {
        if (handler) handler();
        return;
    }
    asio::post(t->impl_->strand, [self = shared_from_this(), h = std::move(handler)]() mutable {
        self->close_handler_ = std::move(h);
        if (self->state() == DataChannelState::Closed && !self->close_reported_ && self->close_handler_) {
            self->close_reported_ = true;
            self->close_handler_();
        }
    });
}

asio::awaitable<Result<void>> DataChannel::send_text(std::string_view text) {
    if (text.empty()) {
        const std::uint8_t zero = 0;
        co_return co_await send(ppid::STRING_EMPTY, std::span<const std::uint8_t>(&zero, 1));
    }
    co_return co_await send(ppid::STRING, base::bytes_of(text));
}

asio::awaitable<Result<void>> DataChannel::send_binary(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        const std::uint8_t zero = 0;
        co_return co_await send(ppid::BINARY_EMPTY, std::span<const std::uint8_t>(&zero, 1));
    }
    co_return co_await send(ppid::BINARY, data);
}

namespace {

// Until usrsctp says its send buffer has room, which the SACKs that free some of it make it say; or 20 ms, in case
// a wake-up fell between the caller's look and this wait. On the strand.
asio::awaitable<void> wait_for_room(SctpTransport::Impl& impl) {
    using namespace asio::experimental::awaitable_operators;
    async::CloseSignal room;
    impl.writers.push_back(&room);
    auto& clock = *impl.config.clock;
    auto woken = room.wait();
    auto pause = clock.sleep_until(clock.now() + 20ms);
    auto either = std::move(woken) || std::move(pause);
    try {
        // GCC 12: named before the co_await, not built inside it
        co_await std::move(either);
    } catch (const std::exception&) {
        // Cancelled: the caller looks again, as after the pause.
    }
    std::erase(impl.writers, &room);
}

// The body of a send, run on the strand.
asio::awaitable<Result<void>> send_on_strand(std::shared_ptr<DataChannel> channel,
                                             std::shared_ptr<SctpTransport::Impl> impl, std::uint32_t payload_id,
                                             std::span<const std::uint8_t> data, const DataChannelOpen* open) {
    for (;;) {
        const auto s = channel->state();
        if (s == DataChannelState::Closing || s == DataChannelState::Closed) co_return Error("data channel: closed");
        const auto sent = impl->send_raw(channel->id(), payload_id, open->ordered(), open, data);
        if (sent.sent()) co_return Result<void>{};
        if (!sent.no_room()) co_return Error(std::string("data channel: send failed: ") + std::strerror(sent.error));
        // GCC 12: named before the co_await, not built inside it
        auto waiting = wait_for_room(*impl);
        co_await std::move(waiting);
    }
}

// The body of wait_unsent_at_most, on the strand. Unsent: what usrsctp took for the channel's stream, less what has
// left in DATA chunks (the flight window counts them as they go).
asio::awaitable<void> wait_unsent_on_strand(std::shared_ptr<DataChannel> channel,
                                            std::shared_ptr<SctpTransport::Impl> impl, std::size_t bytes) {
    if (!channel->parameters().reliable()) co_return;
    for (;;) {
        const auto s = channel->state();
        if (s == DataChannelState::Closing || s == DataChannelState::Closed) co_return;
        std::uint64_t left = 0;
        {
            std::lock_guard lock(impl->flight->mutex);
            left = impl->flight->window.left(channel->id());
        }
        const std::uint64_t handed = impl->handed[channel->id()];
        if (handed <= left + bytes) co_return;
        // Data leaves as SACKs open the window, and the SACKs that free room wake the writers.
        // GCC 12: named before the co_await, not built inside it
        auto waiting = wait_for_room(*impl);
        co_await std::move(waiting);
    }
}

}  // namespace

asio::awaitable<void> DataChannel::wait_unsent_at_most(std::size_t bytes) {
    auto self = shared_from_this();
    auto t = transport_.lock();
    if (!t) co_return;
    auto impl = t->impl_;
    co_await async::on_strand(impl->strand, wait_unsent_on_strand, self, impl, bytes);
}

asio::awaitable<Result<void>> DataChannel::send(std::uint32_t payload_id, std::span<const std::uint8_t> data) {
    auto self = shared_from_this();
    auto t = transport_.lock();
    if (!t) co_return Error("data channel: closed");
    auto impl = t->impl_;
    std::uint32_t limit = impl->config.remote_max_message_size;
    if (limit == 0 || limit > impl->config.send_buffer) limit = impl->config.send_buffer;
    if (data.size() > limit) {
        co_return Error("data channel: a message of " + std::to_string(data.size()) + " bytes is over the limit of " +
                        std::to_string(limit));
    }
    co_return co_await async::on_strand(impl->strand, send_on_strand, self, impl, payload_id, data, &open_);
}

asio::awaitable<void> DataChannel::close() {
    auto t = transport_.lock();
    if (!t) co_return;
    co_await async::on_strand(t->impl_->strand, &SctpTransport::Impl::close_channel_on_strand, t->impl_,
                              shared_from_this());
}

asio::awaitable<void> SctpTransport::Impl::close_channel_on_strand(std::shared_ptr<Impl> impl,
                                                                   std::shared_ptr<DataChannel> channel) {
    if (channel->state() != DataChannelState::Open && channel->state() != DataChannelState::Connecting) co_return;
    channel->state_.store(DataChannelState::Closing);
    impl->reset_stream(channel->id());
}

}  // namespace quill::rtc
