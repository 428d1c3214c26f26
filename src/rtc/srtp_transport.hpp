#pragma once
// The media layer over DTLS: once the handshake has given the keys, RTP and RTCP go out protected on the same
// packet connection as DTLS (everything is bundled and muxed), and what arrives as RTP or RTCP, which the DTLS
// transport hands over still encrypted, is checked and decrypted here. We send media and receive none: RTP that
// arrives is dropped; RTCP goes to the handler, one compound at a time.

#include "rtc/dtls_transport.hpp"
#include "rtc/srtp_session.hpp"

#include "ice/net/packet_conn.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quill::rtc {

// RTCP packet types 192..223 tell RTCP from RTP on a muxed port (RFC 5761 4).
inline bool is_rtcp_packet(std::span<const std::uint8_t> b) { return b.size() >= 2 && b[1] >= 192 && b[1] <= 223; }

class SrtpTransport : public std::enable_shared_from_this<SrtpTransport> {
public:
    using RtcpHandler = std::function<void(std::span<const std::uint8_t>)>;

    explicit SrtpTransport(std::shared_ptr<kestrune::PacketConn> conn);

    // With the keys that DTLS exported; before this nothing is sent and what arrives is dropped.
    base::Result<void> start(const SrtpKeys& keys);
    bool started() const { return started_.load(); }
    // Plain RTCP compounds from the peer. Set before start().
    void on_rtcp(RtcpHandler handler);

    // A datagram from the DTLS transport's media side (first byte 128..191).
    void take_datagram(std::span<const std::uint8_t> datagram);

    // One plain packet, protected and sent; fails before start, after close, and when protection or the send fails.
    boost::asio::awaitable<base::Result<void>> send_rtp(std::span<const std::uint8_t> packet);
    boost::asio::awaitable<base::Result<void>> send_rtcp(std::span<const std::uint8_t> packet);

    void close();

private:
    boost::asio::awaitable<base::Result<void>> send_protected(base::Result<std::vector<std::uint8_t>> packet);

    std::shared_ptr<kestrune::PacketConn> conn_;
    // libsrtp keeps one context per direction; each is used under its own lock.
    std::mutex send_mutex_;
    std::mutex receive_mutex_;
    std::optional<SrtpSession> session_;
    RtcpHandler rtcp_handler_;
    std::atomic<bool> started_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace quill::rtc
