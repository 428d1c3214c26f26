#pragma once
// SCTP over DTLS (RFC 8261) with usrsctp, and the data channels on it (RFC 8831, 8832).
//
// One association per peer connection, on SCTP_PORT at both ends (a=sctp-port). usrsctp runs its own timer
// thread and calls us from it; every such call is copied and posted to the association's strand (incoming
// messages and events) or to the DTLS transport (outgoing packets), so no usrsctp lock is held while our code
// runs and no state of ours is touched from usrsctp's threads.
//
// The viewer opens the channels: its DATA_CHANNEL_OPEN is answered with DATA_CHANNEL_ACK and the channel is
// handed to the data channel handler. Messages are whole (partial deliveries are joined). A binary message whose
// bytes are valid UTF-8 is delivered as text. A send waits while the association's send buffer is full. A channel
// closes by resetting its streams (RFC 8831 6.7), from either side.
//
// What the peer sends is bounded: a message longer than our max-message-size is not joined past it, and the
// messages held for channels whose message handler is not set yet have a budget across the association. A peer
// that passes either loses that channel (its stream is reset and the channel closed at once, with a line in the
// log that says why); the association and its other channels go on.

#include "rtc/data_channel.hpp"
#include "rtc/dcep.hpp"
#include "rtc/dtls_transport.hpp"

#include "base/async/session_clock.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::rtc {

enum class SctpState : std::uint8_t { New, Connecting, Connected, Closed, Failed };

// What an SCTP packet leaves of a DTLS datagram to the record around it: its 13-byte header, and for our AEAD
// ciphers at most an 8-byte explicit nonce and a 16-byte tag (AES-GCM; ChaCha20-Poly1305 has no explicit nonce).
// usrsctp fills the path MTU it is given with chunks and adds its 12-byte common header on top, so that is left too.
// Every byte more would be a byte less in each packet of a bulk transfer.
inline constexpr std::uint32_t SCTP_DTLS_MARGIN = 13 + 8 + 16 + 12;
// The streams of each direction: a channel takes the same id in both, so there are as many channels.
inline constexpr std::uint16_t SCTP_STREAMS = 1024;
// What messages held for channels without a message handler may take together; each counts at least
// EARLY_MESSAGE_COST bytes, so that many empty ones cost too.
inline constexpr std::size_t EARLY_LIMIT = 1024 * 1024;
inline constexpr std::size_t EARLY_MESSAGE_COST = 64;

struct SctpConfig {
    std::uint16_t local_port = SCTP_PORT;
    std::uint16_t remote_port = SCTP_PORT;
    // The peer's a=max-message-size (0 in its description means no limit).
    std::uint32_t remote_max_message_size = DEFAULT_MAX_MESSAGE_SIZE;
    // Ours, as our description announces it: the longest message we take from the peer (0: no limit).
    std::uint32_t max_message_size = MAX_MESSAGE_SIZE;
    // The budget of held messages (see EARLY_LIMIT).
    std::size_t early_limit = EARLY_LIMIT;
    // SCTP packets must fit in a DTLS record that fits in the DTLS MTU.
    std::uint32_t mtu = DTLS_MTU - SCTP_DTLS_MARGIN;
    // Our data on the wire unacknowledged may always reach this many bytes, and more on a path whose delivery rate
    // times its round trip is larger (sctp_transport_flight.hpp). Under what a browser's socket buffer holds:
    // 40 full packets.
    std::uint32_t flight_floor = 40 * (DTLS_MTU - SCTP_DTLS_MARGIN);
    std::uint32_t send_buffer = 1024 * 1024;
    std::uint32_t receive_buffer = 1024 * 1024;
    std::chrono::milliseconds connect_timeout{20000};
    // What the association's own waits count on: the set-up, a channel's acknowledgement, a stream's reset and its
    // retry, a send waiting for room.
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
};

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
public:
    using ChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;
    using StateHandler = std::function<void(SctpState)>;

    // Creates the socket; start() attaches to `dtls` as the consumer of its application data and begins the
    // association. The DTLS transport may be new, shaking hands or connected: it holds the records it decrypted
    // before the attach (the peer's INIT may come with the end of the handshake) and hands them over in order, and
    // it holds our INIT until its handshake is done.
    static base::Result<std::shared_ptr<SctpTransport>> create(boost::asio::any_io_executor executor,
                                                               std::shared_ptr<DtlsTransport> dtls,
                                                               SctpConfig config);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Set before start(); both run on the strand.
    void on_data_channel(ChannelHandler handler);
    void on_state_change(StateHandler handler);

    // Begins the association, after the handlers set before it are in place (the peer's first DATA_CHANNEL_OPEN
    // may come with its COOKIE ECHO), and waits for it to come up (or fail, or time out).
    boost::asio::awaitable<base::Result<void>> start();

    // Opens a channel from our side (even stream ids as DTLS client, odd as server) and waits for the ACK. The
    // lowest free stream id is taken, once both sides have reset it if a closed channel had it.
    boost::asio::awaitable<base::Result<std::shared_ptr<DataChannel>>> open_channel(DataChannelOpen open);

    // Closes every channel and ends the association (ABORT); idempotent.
    boost::asio::awaitable<void> close();

    SctpState state() const { return state_.load(); }

    struct Impl;

private:
    friend class DataChannel;
    SctpTransport() = default;
    std::shared_ptr<Impl> impl_;
    std::atomic<SctpState> state_{SctpState::New};
};

}  // namespace quill::rtc
