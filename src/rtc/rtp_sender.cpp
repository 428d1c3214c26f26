#include "rtc/rtp_sender.hpp"

#include "rtc/sample_track.hpp"
#include "rtc/srtp_transport.hpp"

#include "base/async/with_timeout.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <bitset>
#include <cstring>

namespace quill::rtc {

namespace asio = boost::asio;
namespace async = base::async;
using boost::endian::load_big_u16;
using boost::endian::load_big_u32;
using boost::endian::store_big_u16;
using boost::endian::store_big_u32;

namespace {

// RTCP compounds waiting for read_rtcp; older feedback is worth little once this many wait.
constexpr std::size_t RTCP_QUEUE = 64;
// Seconds from 1900 (NTP's epoch) to 1970.
constexpr std::uint64_t NTP_UNIX_OFFSET = 2208988800ull;

template <class T>
T random_value() {
    std::uint8_t bytes[sizeof(T)];
    base::random_bytes(bytes);
    return boost::endian::endian_load<T, sizeof(T), boost::endian::order::big>(bytes);
}

std::uint32_t random_ssrc() {
    for (;;) {
        const auto v = random_value<std::uint32_t>();
        if (v != 0) return v;
    }
}

std::uint64_t ntp_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const std::uint64_t seconds = static_cast<std::uint64_t>(ns / 1000000000) + NTP_UNIX_OFFSET;
    const std::uint64_t fraction = (static_cast<std::uint64_t>(ns % 1000000000) << 32) / 1000000000;
    return seconds << 32 | fraction;
}

// Clock ticks in a duration, to the nearest (1/30 s is 3000 ticks at 90 kHz, not 2999), without overflow for any
// session length.
std::uint64_t rtp_ticks(std::chrono::nanoseconds d, std::uint32_t clock_rate) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    return ns / 1000000000u * clock_rate + (ns % 1000000000u * clock_rate + 500000000u) / 1000000000u;
}

bool written(int id) { return id >= 1 && id <= 14; }

// Elements of the one-byte form (RFC 8285 4.2) carrying 3 bytes each, one 32-bit word apiece.
std::size_t extension_words(const RtpExtensionIds& ids) {
    return (written(ids.abs_send_time) ? 1 : 0) + (written(ids.playout_delay) ? 1 : 0);
}

}  // namespace

std::uint32_t abs_send_time(std::chrono::nanoseconds since_epoch) {
    // Seconds * 2^18, of which the low 24 bits.
    const auto ns = static_cast<std::uint64_t>(since_epoch.count());
    return static_cast<std::uint32_t>(((ns << 18) / 1000000000) & 0xffffff);
}

std::size_t rtp_header_size(const RtpSource& source) {
    const std::size_t words = extension_words(source.extensions);
    return 12 + (words != 0 ? 4 + 4 * words : 0);
}

std::vector<std::vector<std::uint8_t>> make_rtp_packets(RtpSource& source, std::span<const RtpPayload> payloads,
                                                        std::uint32_t timestamp,
                                                        std::chrono::steady_clock::time_point send_time) {
    const RtpExtensionIds& ids = source.extensions;
    const std::size_t words = extension_words(ids);
    const std::uint32_t stamp = written(ids.abs_send_time) ? abs_send_time(send_time.time_since_epoch()) : 0;
    const std::size_t header = rtp_header_size(source);
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(payloads.size());
    for (const auto& payload : payloads) {
        std::vector<std::uint8_t> p(header + payload.data.size());
        std::uint8_t* h = p.data();
        h[0] = static_cast<std::uint8_t>(0x80 | (words != 0 ? 0x10 : 0));
        h[1] = static_cast<std::uint8_t>((payload.marker ? 0x80 : 0) | (source.payload_type & 0x7f));
        store_big_u16(h + 2, source.next_sequence++);
        store_big_u32(h + 4, timestamp);
        store_big_u32(h + 8, source.ssrc);
        if (words != 0) {
            // One word per element: a byte of id and length (L = 2 for 3 bytes), then its 3-byte value.
            store_big_u16(h + 12, 0xBEDE);
            store_big_u16(h + 14, static_cast<std::uint16_t>(words));
            std::uint8_t* e = h + 16;
            if (written(ids.abs_send_time)) {
                e[0] = static_cast<std::uint8_t>(ids.abs_send_time << 4 | 2);
                boost::endian::store_big_u24(e + 1, stamp);
                e += 4;
            }
            if (written(ids.playout_delay)) {
                // 12 bits each of the least and the most delay, in 10 ms: none at all. Someone drives this
                // desktop live, so a picture held back to smooth its motion only arrives late; the receiver shows
                // each one as soon as it is decoded.
                e[0] = static_cast<std::uint8_t>(ids.playout_delay << 4 | 2);
                boost::endian::store_big_u24(e + 1, 0);
            }
        }
        if (!payload.data.empty()) std::memcpy(h + header, payload.data.data(), payload.data.size());
        packets.push_back(std::move(p));
    }
    return packets;
}

RtpSender::RtpSender(std::shared_ptr<SampleTrack> track, std::string cname)
    : track_(std::move(track)),
      cname_(std::move(cname)),
      ssrc_(random_ssrc()),
      timestamp_base_(random_value<std::uint32_t>()) {
    source_.ssrc = ssrc_;
    // A random start for the sequence, kept clear of the wrap so that a receiver's first packets are not mistaken
    // for old ones (RFC 3550 5.1).
    source_.next_sequence = static_cast<std::uint16_t>(random_value<std::uint16_t>() & 0x7fff);
    auto [tx, rx] = async::make_channel<QueuedRtcp>(RTCP_QUEUE);
    rtcp_tx_.emplace(std::move(tx));
    rtcp_rx_.emplace(std::move(rx));
}

RtpSender::~RtpSender() { stop_signal_.close(); }

std::optional<std::string> RtpSender::mid() const {
    std::lock_guard lock(mutex_);
    return mid_;
}

std::optional<RtpCodecParameters> RtpSender::codec() const {
    std::lock_guard lock(mutex_);
    return codec_;
}

RtpSenderStats RtpSender::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void RtpSender::place(RtpCodecParameters codec, RtpExtensionIds extensions, std::string mid) {
    std::lock_guard lock(mutex_);
    source_.payload_type = codec.payload_type;
    source_.extensions = extensions;
    codec_ = std::move(codec);
    mid_ = std::move(mid);
}

void RtpSender::start(std::shared_ptr<SrtpTransport> transport, asio::any_io_executor executor,
                      MediaProcessors processors, RtpSendFilter filter,
                      std::shared_ptr<async::SessionClock> clock) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || transport_ || !codec_) return;
        transport_ = std::move(transport);
        executor_ = executor;
        clock_ = clock;
        filter_ = std::move(filter);
        nack_responder_ = processors.nack_responder;
        if (nack_responder_) history_ = std::make_unique<SendHistory>(processors.send_history);
    }
    if (processors.sender_reports)
        asio::co_spawn(executor, report_loop(processors.report_interval, std::move(clock)), asio::detached);
}

void RtpSender::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        transport_.reset();
        if (rtcp_tx_) rtcp_tx_->close();
    }
    stop_signal_.close();
}

asio::awaitable<base::Result<std::vector<RtcpMessage>>> RtpSender::read_rtcp(std::span<std::uint8_t> buffer) {
    auto self = shared_from_this();
    auto stopped = [this] {
        std::lock_guard lock(mutex_);
        return stopped_;
    };
    // Once stopped, what is still queued is not handed out: the connection is gone.
    if (stopped()) co_return base::Error("the RTP sender is stopped");
    auto next = co_await rtcp_rx_->receive();
    if (!next || stopped()) co_return base::Error("the RTP sender is stopped");
    const std::size_t n = std::min(buffer.size(), next->bytes.size());
    std::copy_n(next->bytes.begin(), n, buffer.begin());
    co_return std::move(next->messages);
}

void RtpSender::deliver_rtcp(std::span<const std::uint8_t> compound, const std::vector<RtcpMessage>& messages,
                             std::chrono::steady_clock::time_point now) {
    std::vector<std::uint16_t> asked;
    std::vector<std::vector<std::uint8_t>> resends;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        for (const auto& m : messages) {
            if (const auto* nack = std::get_if<RtcpNack>(&m); nack && nack->media_ssrc == ssrc_) {
                ++stats_.nacks;
                asked.insert(asked.end(), nack->lost.begin(), nack->lost.end());
            } else if (const auto* pli = std::get_if<RtcpPli>(&m); pli && pli->media_ssrc == ssrc_) {
                ++stats_.plis;
            } else if (const auto* fir = std::get_if<RtcpFir>(&m); fir && rtcp_names_ssrc(m, ssrc_)) {
                ++stats_.firs;
            } else if (const auto* remb = std::get_if<RtcpRemb>(&m); remb && rtcp_names_ssrc(m, ssrc_)) {
                stats_.remb_bitrate = remb->bitrate;
            }
            auto take_block = [this](const std::vector<RtcpReportBlock>& blocks) {
                for (const auto& b : blocks)
                    if (b.ssrc == ssrc_) stats_.last_report = b;
            };
            if (const auto* rr = std::get_if<RtcpReceiverReport>(&m)) take_block(rr->reports);
            if (const auto* sr = std::get_if<RtcpSenderReport>(&m)) take_block(sr->reports);
        }
        // A full queue means nobody reads: the newest compound is dropped rather than holding the network up.
        // A closed queue: the sender is stopping.
        if (rtcp_tx_) (void)rtcp_tx_->try_send({{compound.begin(), compound.end()}, messages});
        if (asked.empty() || !nack_responder_ || !transport_ || !history_) return;
        resends = take_resends(asked, now);
        if (resends.empty()) return;
    }
    asio::co_spawn(executor_, resend(std::move(resends)), asio::detached);
}

std::vector<std::vector<std::uint8_t>> RtpSender::take_resends(std::span<const std::uint16_t> asked,
                                                               std::chrono::steady_clock::time_point now) {
    std::vector<std::vector<std::uint8_t>> packets;
    std::bitset<65536> seen;
    std::size_t looked_up = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const std::uint16_t sequence = asked[i];
        if (seen.test(sequence)) {
            ++stats_.nack_repeats;
            continue;
        }
        if (looked_up == NACK_BUDGET) {
            stats_.nack_over_budget += asked.size() - i;
            if (!std::exchange(told_over_budget_, true)) {
                base::err_line("Quillrest: a viewer's NACK asked for " + std::to_string(asked.size()) +
                               " packets of source " + std::to_string(ssrc_) + " at once; only the first " +
                               std::to_string(NACK_BUDGET) + " are looked at, in this and every later request");
            }
            break;
        }
        seen.set(sequence);
        ++looked_up;
        auto found = history_->take_resend(sequence, now, NACK_RESEND_GAP);
        switch (found.outcome) {
            case SendHistory::Resend::Outcome::Ready:
                ++stats_.retransmitted;
                packets.push_back(std::move(found.packet));
                break;
            case SendHistory::Resend::Outcome::TooSoon: ++stats_.nack_repeats; break;
            case SendHistory::Resend::Outcome::Gone: ++stats_.nack_misses; break;
        }
    }
    return packets;
}

asio::awaitable<void> RtpSender::resend(std::vector<std::vector<std::uint8_t>> packets) {
    auto self = shared_from_this();
    for (auto& packet : packets) {
        // The same packet on the same SSRC (no RTX): SRTP allows protecting it again.
        // GCC 12: awaited into a local, not in the condition
        auto sent = co_await send_packet(std::move(packet), true);
        if (!sent) co_return;
    }
}

asio::awaitable<base::Result<void>> RtpSender::send_packet(std::vector<std::uint8_t> packet, bool retransmission) {
    std::shared_ptr<SrtpTransport> transport;
    RtpSendFilter filter;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
        filter = filter_;
    }
    if (!transport) co_return base::Error("the RTP sender is stopped");
    if (filter) {
        RtpSendEvent event;
        event.ssrc = ssrc_;
        event.sequence = load_big_u16(packet.data() + 2);
        event.timestamp = load_big_u32(packet.data() + 4);
        event.marker = (packet[1] & 0x80) != 0;
        event.retransmission = retransmission;
        if (filter(event)) co_return base::Result<void>{};
    }
    co_return co_await transport->send_rtp(packet);
}

asio::awaitable<base::Result<void>> RtpSender::write_sample(std::span<const std::uint8_t> data,
                                                            std::chrono::nanoseconds duration) {
    auto self = shared_from_this();
    std::vector<std::vector<std::uint8_t>> packets;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) co_return base::Error("the connection is closed");
        if (!codec_) co_return base::Result<void>{};  // the track is off: no section took it
        if (!transport_) co_return base::Result<void>{};  // not connected yet: the sample is dropped
        const auto now = clock_->now();
        std::uint64_t ticks = 0;
        if (track_->kind() == MediaKind::Video) {
            // A picture is stamped with the instant it is written, on the 90 kHz clock. Its duration is whole
            // milliseconds and capped (a still screen sends a picture a second), so a clock summed from durations
            // falls behind real time by a part of every picture and by most of every pause; a receiver takes each
            // such picture for one that came late and holds every later one longer.
            if (!first_video_at_) first_video_at_ = now;
            ticks = rtp_ticks(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *first_video_at_),
                              codec_->capability.clock_rate);
            // Two pictures never share a timestamp: the receiver would take them for one.
            if (last_ticks_ && ticks <= *last_ticks_) ticks = *last_ticks_ + 1;
        } else {
            // A sound packet's duration is its count of samples, which its timestamps must count exactly. It moves
            // this packet's timestamp on (the time since the one before it), not the next one's.
            elapsed_ += std::max(duration, std::chrono::nanoseconds(0));
            ticks = rtp_ticks(elapsed_, codec_->capability.clock_rate);
        }
        last_ticks_ = ticks;
        const auto timestamp = static_cast<std::uint32_t>(timestamp_base_ + ticks);
        std::vector<RtpPayload> payloads;
        if (track_->kind() == MediaKind::Video) {
            payloads = packetizer_.packetize(data);
        } else if (!data.empty()) {
            payloads.push_back(packetize_opus(data, false));
        }
        packets = make_rtp_packets(source_, payloads, timestamp, now);
        const std::size_t header = rtp_header_size(source_);
        for (const auto& p : packets) {
            if (history_) history_->store(load_big_u16(p.data() + 2), p);
            stats_.octets_sent += p.size() - header;
        }
        stats_.packets_sent += packets.size();
        if (!packets.empty()) {
            last_timestamp_ = timestamp;
            last_sent_at_ = now;
        }
    }
    for (auto& p : packets) {
        auto sent = co_await send_packet(std::move(p), false);
        if (!sent) co_return sent;
    }
    co_return base::Result<void>{};
}

asio::awaitable<void> RtpSender::report_loop(std::chrono::milliseconds interval,
                                             std::shared_ptr<async::SessionClock> clock) {
    auto self = shared_from_this();
    for (;;) {
        // GCC 12: awaited into a local, not in the condition
        auto stopped = co_await async::with_timeout(stop_signal_.wait(), interval, *clock);
        if (stopped) co_return;
        std::shared_ptr<SrtpTransport> transport;
        RtcpSenderReport sr;
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || !transport_) co_return;
            if (stats_.packets_sent == 0) continue;
            transport = transport_;
            sr.ssrc = ssrc_;
            sr.ntp_timestamp = ntp_now();
            // The RTP time of now: the latest packet's, moved on by the time since it left.
            const auto since = clock->now() - last_sent_at_;
            sr.rtp_timestamp = last_timestamp_ + static_cast<std::uint32_t>(rtp_ticks(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since), codec_->capability.clock_rate));
            sr.packet_count = static_cast<std::uint32_t>(stats_.packets_sent);
            sr.octet_count = static_cast<std::uint32_t>(stats_.octets_sent);
            ++stats_.sender_reports;
        }
        auto compound = write_rtcp_sr(sr);
        const auto sdes = write_rtcp_sdes_cname(ssrc_, cname_);
        compound.insert(compound.end(), sdes.begin(), sdes.end());
        (void)co_await transport->send_rtcp(compound);  // a lost report is replaced by the next one
    }
}

void route_rtcp(std::span<const std::uint8_t> compound, std::span<const std::shared_ptr<RtpSender>> senders,
                std::chrono::steady_clock::time_point now) {
    auto messages = parse_rtcp(compound);
    if (!messages) return;
    for (const auto& sender : senders) {
        const bool named = std::any_of(messages->begin(), messages->end(),
                                       [&](const RtcpMessage& m) { return rtcp_names_ssrc(m, sender->ssrc()); });
        if (named) sender->deliver_rtcp(compound, *messages, now);
    }
}

}  // namespace quill::rtc
