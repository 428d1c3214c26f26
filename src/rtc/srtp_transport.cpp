#include "rtc/srtp_transport.hpp"

namespace quill::rtc {

namespace asio = boost::asio;

SrtpTransport::SrtpTransport(std::shared_ptr<kestrune::PacketConn> conn) : conn_(std::move(conn)) {}

base::Result<void> SrtpTransport::start(const SrtpKeys& keys) {
    auto made = SrtpSession::create(keys);
    if (!made) return made.error();
    {
        std::scoped_lock lock(send_mutex_, receive_mutex_);
        if (session_) return base::Error("SRTP: started twice");
        session_.emplace(std::move(*made));
    }
    started_.store(true);
    return {};
}

void SrtpTransport::on_rtcp(RtcpHandler handler) {
    std::lock_guard lock(receive_mutex_);
    rtcp_handler_ = std::move(handler);
}

void SrtpTransport::take_datagram(std::span<const std::uint8_t> datagram) {
    if (!started_.load() || closed_.load() || !is_rtcp_packet(datagram)) return;
    RtcpHandler handler;
    base::Result<std::vector<std::uint8_t>> plain = base::Error("not started");
    {
        std::lock_guard lock(receive_mutex_);
        if (!session_) return;
        plain = session_->unprotect_rtcp(datagram);
        handler = rtcp_handler_;
    }
    // A compound that fails authentication or replays an old one is dropped.
    if (plain && handler) handler(*plain);
}

asio::awaitable<base::Result<void>> SrtpTransport::send_rtp(std::span<const std::uint8_t> packet) {
    base::Result<std::vector<std::uint8_t>> protected_packet = base::Error("SRTP: not started");
    {
        std::lock_guard lock(send_mutex_);
        if (session_) protected_packet = session_->protect_rtp(packet);
    }
    co_return co_await send_protected(std::move(protected_packet));
}

asio::awaitable<base::Result<void>> SrtpTransport::send_rtcp(std::span<const std::uint8_t> packet) {
    base::Result<std::vector<std::uint8_t>> protected_packet = base::Error("SRTP: not started");
    {
        std::lock_guard lock(send_mutex_);
        if (session_) protected_packet = session_->protect_rtcp(packet);
    }
    co_return co_await send_protected(std::move(protected_packet));
}

asio::awaitable<base::Result<void>> SrtpTransport::send_protected(base::Result<std::vector<std::uint8_t>> packet) {
    auto self = shared_from_this();
    if (closed_.load()) co_return base::Error("SRTP: the transport is closed");
    if (!packet) co_return packet.error();
    auto sent = co_await conn_->send(*packet);
    if (!sent) co_return base::Error("media send failed: " + sent.error().text());
    co_return base::Result<void>{};
}

void SrtpTransport::close() { closed_.store(true); }

}  // namespace quill::rtc
