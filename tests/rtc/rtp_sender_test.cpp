// One sender's whole media path without a browser: samples become SRTP packets on an in-memory connection, the
// viewer's RTCP comes back through the SRTP transport, NACKs are answered from the send history on the same SSRC,
// the other feedback waits for read_rtcp, and sender reports go out.

#include "rtc/rtp_packet.hpp"
#include "rtc/rtp_sender.hpp"
#include "rtc/sample_track.hpp"
#include "rtc/srtp_transport.hpp"

#include "rtc/memory_conn.hpp"

#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"
#include "base/big_endian.hpp"
#include "support/captured_lines.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quill::rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const RtpCodecCapability H264{"video/H264", 90000, 0,
                              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
const RtpCodecCapability OPUS{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};

SrtpKeys keys(bool mirror) {
    SrtpKeys k;
    k.profile = SrtpProfile::AeadAes128Gcm;
    Bytes a(16, 0x11), b(16, 0x22), sa(12, 0x33), sb(12, 0x44);
    k.local_key = mirror ? b : a;
    k.local_salt = mirror ? sb : sa;
    k.remote_key = mirror ? a : b;
    k.remote_salt = mirror ? sa : sb;
    return k;
}

Bytes annex_b_nal(std::uint8_t header, std::size_t size) {
    Bytes out{0, 0, 0, 1, header};
    for (std::size_t i = 1; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return out;
}

Bytes key_frame() {
    Bytes au = annex_b_nal(0x67, 12);  // SPS
    auto pps = annex_b_nal(0x68, 5);
    auto idr = annex_b_nal(0x65, 3000);
    au.insert(au.end(), pps.begin(), pps.end());
    au.insert(au.end(), idr.begin(), idr.end());
    return au;
}


Bytes rtcp_header(std::uint8_t count, std::uint8_t type, std::size_t words) {
    return {static_cast<std::uint8_t>(0x80 | count), type, static_cast<std::uint8_t>(words >> 8),
            static_cast<std::uint8_t>(words)};
}

// The viewer's side: our packets decrypted as they arrive, its RTCP encrypted and handed to our transport.
struct Link {
    base::async::Runtime runtime;
    std::shared_ptr<test::MemoryConn> ours, viewers;
    std::shared_ptr<SrtpTransport> transport;
    SrtpSession viewer_srtp = *SrtpSession::create(keys(true));
    std::shared_ptr<SampleTrack> track;
    std::shared_ptr<RtpSender> sender;

    explicit Link(MediaProcessors processors, const RtpCodecCapability& codec = H264, RtpSendFilter filter = {},
                  std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock()) {
        std::tie(ours, viewers) = test::MemoryConn::pair();
        transport = std::make_shared<SrtpTransport>(ours);
        EXPECT_TRUE(transport->start(keys(false)));
        track = *SampleTrack::create(codec, "video", "quill-picture");
        sender = std::make_shared<RtpSender>(track, "cname-of-ours");
        EXPECT_TRUE(track->bind(sender));
        transport->on_rtcp([w = std::weak_ptr<RtpSender>(sender)](std::span<const std::uint8_t> compound) {
            auto s = w.lock();
            auto parsed = parse_rtcp(compound);
            if (s && parsed) s->deliver_rtcp(compound, *parsed, std::chrono::steady_clock::now());
        });
        sender->place({codec, 109}, {.abs_send_time = 3, .playout_delay = 5}, "0");
        sender->start(transport, runtime.executor(), processors, std::move(filter), std::move(clock));
    }
    // The sender's report loop ends on the runtime after the stop; the runtime must not go before it does, or the
    // loop's last wait (on a clock that the sender itself holds) is never resumed and keeps the sender alive.
    ~Link() {
        sender->stop();
        const std::weak_ptr<RtpSender> gone = sender;
        sender.reset();
        for (int i = 0; i < 5000 && !gone.expired(); ++i) std::this_thread::sleep_for(1ms);
    }

    base::Result<void> write(const Bytes& sample, std::chrono::nanoseconds duration = 33333333ns) {
        return runtime.block_on(track->write_sample(sample, duration));
    }

    // The next RTP (or RTCP) datagram the viewer gets, as it came; those of the other kind are passed over.
    std::optional<Bytes> next_protected(bool rtcp = false, std::chrono::milliseconds limit = 2000ms) {
        Bytes buf(2000);
        for (;;) {
            buf.resize(2000);
            auto n = runtime.block_on(base::async::with_timeout(viewers->recv(buf), limit));
            if (!n || !*n) return std::nullopt;
            buf.resize(**n);
            if (is_rtcp_packet(buf) == rtcp) return buf;
        }
    }
    // The same, decrypted.
    std::optional<Bytes> next(bool rtcp = false, std::chrono::milliseconds limit = 2000ms) {
        auto got = next_protected(rtcp, limit);
        if (!got) return std::nullopt;
        const Bytes& buf = *got;
        auto plain = rtcp ? viewer_srtp.unprotect_rtcp(buf) : viewer_srtp.unprotect_rtp(buf);
        EXPECT_TRUE(plain) << plain.error().message();
        if (!plain) return std::nullopt;
        EXPECT_LE(buf.size(), RTP_MTU);
        return *plain;
    }
    std::vector<RtpPacket> packets(std::size_t count) {
        std::vector<RtpPacket> out;
        for (std::size_t i = 0; i < count; ++i) {
            auto p = next();
            if (!p) break;
            out.push_back(*parse_rtp(*p));
        }
        return out;
    }
    void from_viewer(const Bytes& compound) {
        auto protected_rtcp = viewer_srtp.protect_rtcp(compound);
        ASSERT_TRUE(protected_rtcp);
        transport->take_datagram(*protected_rtcp);
    }
};

// Pictures are stamped with the instant they are written on the sender's clock, whatever duration they carry: the
// durations are whole milliseconds and capped at 50 ms (a still screen sends a picture a second).
TEST(RtpSender, AccessUnitsBecomePacketsWithTimestampsFromTheirInstants) {
    auto clock = std::make_shared<quill::test::ManualClock>();
    Link link({}, H264, {}, clock);
    ASSERT_TRUE(link.write(key_frame()));
    clock->advance(33333333ns);
    ASSERT_TRUE(link.write(annex_b_nal(0x41, 500), 33ms));
    clock->advance(20ms);
    ASSERT_TRUE(link.write(annex_b_nal(0x41, 400), 20ms));
    clock->advance(1000ms);
    ASSERT_TRUE(link.write(annex_b_nal(0x41, 300), 50ms));
    ASSERT_TRUE(link.write(annex_b_nal(0x41, 200), 8ms));
    // STAP-A of SPS and PPS, the IDR in three FU-A fragments, then one packet each.
    auto p = link.packets(8);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[0].payload[0] & 0x1f, 24);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(p[i].payload[0] & 0x1f, 28);
    for (std::size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].header.payload_type, 109);
        EXPECT_EQ(p[i].header.ssrc, link.sender->ssrc());
        EXPECT_EQ(p[i].header.sequence_number, static_cast<std::uint16_t>(p[0].header.sequence_number + i));
        EXPECT_EQ(p[i].header.marker, i >= 3) << i;
        // abs-send-time and a playout delay of none, each under the id the offer gave it, in the one-byte form.
        ASSERT_TRUE(p[i].header.has_extension);
        EXPECT_EQ(p[i].header.extension_profile, 0xBEDE);
        ASSERT_EQ(p[i].header.extension.size(), 8u);
        EXPECT_EQ(p[i].header.extension[0], 0x32);
        EXPECT_EQ(Bytes(p[i].header.extension.begin() + 4, p[i].header.extension.end()), (Bytes{0x52, 0, 0, 0}));
    }
    EXPECT_EQ(p[3].header.timestamp, p[0].header.timestamp);
    const auto since = [&](std::size_t i, std::size_t j) { return p[i].header.timestamp - p[j].header.timestamp; };
    // 1/30 s (to the nearest tick, not the 33 ms it carried), 20 ms, and the whole second of the pause at 90 kHz,
    // not the 50 ms its duration was capped to.
    EXPECT_EQ(since(4, 0), 3000u);
    EXPECT_EQ(since(5, 4), 1800u);
    EXPECT_EQ(since(6, 5), 90000u);
    // Written at the same instant, the next picture still gets a timestamp of its own.
    EXPECT_EQ(since(7, 6), 1u);
    EXPECT_FALSE(link.next(false, 100ms));
    EXPECT_EQ(link.sender->stats().packets_sent, 8u);
}

TEST(RtpSender, OpusFramesGoOneToAPacket) {
    Link link({}, OPUS);
    const Bytes frame(120, 0xAB);
    ASSERT_TRUE(link.write(frame, 20ms));
    ASSERT_TRUE(link.write(frame, 20ms));
    auto p = link.packets(2);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].payload, frame);
    EXPECT_EQ(p[1].header.timestamp - p[0].header.timestamp, 960u);  // 20 ms at 48 kHz
}

TEST(RtpSender, NacksAreAnsweredFromTheHistoryOnTheSameSource) {
    Link link({.nack_responder = true, .send_history = 8});
    // The path loses the second and third packet; we keep what was lost to compare.
    auto lost = std::make_shared<std::vector<Bytes>>();
    auto count = std::make_shared<int>(0);
    link.ours->set_filter([lost, count](std::span<const std::uint8_t> d) {
        if (++*count == 2 || *count == 3) {
            lost->emplace_back(d.begin(), d.end());
            return false;
        }
        return true;
    });
    ASSERT_TRUE(link.write(key_frame()));
    std::vector<Bytes> sent;
    for (int i = 0; i < 2; ++i) sent.push_back(*link.next());
    const auto first = parse_rtp(sent[0])->header.sequence_number;
    ASSERT_EQ(lost->size(), 2u);
    SrtpSession fresh = *SrtpSession::create(keys(true));
    const Bytes lost1 = *fresh.unprotect_rtp((*lost)[0]);
    const Bytes lost2 = *fresh.unprotect_rtp((*lost)[1]);

    // PID first+1 with bit 0 of the mask (first+2), and one long gone from the eight-packet history.
    Bytes nack = rtcp_header(1, rtcp_type::RTPFB, 4);
    base::append_big<4>(nack, 0x5EED);
    base::append_big<4>(nack, link.sender->ssrc());
    base::append_big<4>(nack, std::uint32_t{static_cast<std::uint16_t>(first + 1)} << 16 | 1);
    base::append_big<4>(nack, std::uint32_t{static_cast<std::uint16_t>(first - 100)} << 16);
    link.from_viewer(nack);
    auto again1 = link.next();
    auto again2 = link.next();
    ASSERT_TRUE(again1 && again2);
    EXPECT_EQ(*again1, lost1);  // byte for byte: same SSRC, sequence number and timestamp
    EXPECT_EQ(*again2, lost2);
    EXPECT_FALSE(link.next(false, 100ms));
    const auto stats = link.sender->stats();
    EXPECT_EQ(stats.nacks, 1u);
    EXPECT_EQ(stats.retransmitted, 2u);
    EXPECT_EQ(stats.nack_misses, 1u);
    // The NACK is readable too, like any feedback for this source.
    Bytes buffer(1500);
    auto read = link.runtime.block_on(link.sender->read_rtcp(buffer));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RtcpNack>((*read)[0]));
}

// A NACK compound for `ssrc`: one entry (PID, BLP) per pair.
Bytes nack_compound(std::uint32_t ssrc, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& entries) {
    Bytes nack = rtcp_header(1, rtcp_type::RTPFB, 2 + entries.size());
    base::append_big<4>(nack, 0x5EED);
    base::append_big<4>(nack, ssrc);
    for (const auto& [pid, mask] : entries) base::append_big<4>(nack, std::uint32_t{pid} << 16 | mask);
    return nack;
}

// A sender of Opus frames (one packet each) whose first transmissions never reach the viewer while `lossy` is set,
// so that every packet the viewer gets meanwhile is a resend.
struct LossyLink {
    std::shared_ptr<std::atomic<bool>> lossy = std::make_shared<std::atomic<bool>>(true);
    Link link{{.nack_responder = true, .send_history = 1024}, OPUS,
              [l = lossy](const RtpSendEvent& e) { return !e.retransmission && l->load(); }};
    std::uint16_t first = 0;  // the sequence number of frame 0
    std::uint16_t fresh = 0;  // the one the next frame takes

    explicit LossyLink(std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i) EXPECT_TRUE(link.write(frame(i), 20ms));
        // One frame let through tells where the sequence stands.
        lossy->store(false);
        EXPECT_TRUE(link.write(Bytes{0xF0}, 20ms));
        auto p = link.next();
        lossy->store(true);
        EXPECT_TRUE(p);
        const auto at = p ? parse_rtp(*p)->header.sequence_number : 0;
        first = static_cast<std::uint16_t>(at - frames);
        fresh = static_cast<std::uint16_t>(at + 1);
    }
    static Bytes frame(std::size_t i) { return Bytes(40, static_cast<std::uint8_t>(i)); }
    void nack(const Bytes& compound, std::chrono::steady_clock::time_point at) {
        link.sender->deliver_rtcp(compound, *parse_rtcp(compound), at);
    }
    // The next packets the viewer gets: resends of the frames at these offsets from `first`, in this order. (Each
    // is read by a fresh SRTP session, since a packet that comes twice is a replay to the viewer's own.)
    void expect_resends(const std::vector<std::uint16_t>& offsets) {
        for (auto offset : offsets) {
            auto p = link.next_protected();
            ASSERT_TRUE(p) << "the resend of frame " << offset << " never came";
            auto plain = SrtpSession::create(keys(true))->unprotect_rtp(*p);
            ASSERT_TRUE(plain) << plain.error().message();
            auto parsed = parse_rtp(*plain);
            ASSERT_EQ(parsed->header.sequence_number, static_cast<std::uint16_t>(first + offset));
            EXPECT_EQ(parsed->payload, frame(offset));
        }
    }
    // And then no more: a frame sent now is the next packet the viewer gets.
    void expect_nothing_more() {
        lossy->store(false);
        ASSERT_TRUE(link.write(Bytes{0xF1}, 20ms));
        auto p = link.next_protected();
        lossy->store(true);
        ASSERT_TRUE(p);
        auto plain = SrtpSession::create(keys(true))->unprotect_rtp(*p);
        ASSERT_TRUE(plain);
        EXPECT_EQ(parse_rtp(*plain)->header.sequence_number, fresh) << "a resend more than asked for";
        ++fresh;
    }
};

TEST(RtpSender, NackRepeatsGoOncePerGap) {
    LossyLink l(8);
    const auto ssrc = l.link.sender->ssrc();
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Frame 2 three times (once through frame 1's mask), frames 1 and 5 once: three resends.
    const auto compound =
        nack_compound(ssrc, {{l.first + 2, 0}, {l.first + 2, 0}, {l.first + 1, 1}, {l.first + 5, 0}});
    l.nack(compound, t0);
    EXPECT_EQ(l.link.sender->stats().retransmitted, 3u);
    EXPECT_EQ(l.link.sender->stats().nack_repeats, 2u);
    ASSERT_NO_FATAL_FAILURE(l.expect_resends({2, 1, 5}));
    // Asked again within the gap: nothing goes; once the gap has passed: each goes again.
    l.nack(compound, t0 + NACK_RESEND_GAP - 1ms);
    EXPECT_EQ(l.link.sender->stats().retransmitted, 3u);
    l.nack(compound, t0 + NACK_RESEND_GAP);
    EXPECT_EQ(l.link.sender->stats().retransmitted, 6u);
    ASSERT_NO_FATAL_FAILURE(l.expect_resends({2, 1, 5}));
    ASSERT_NO_FATAL_FAILURE(l.expect_nothing_more());
}

TEST(RtpSender, OneCompoundResendsAtMostTheBudget) {
    constexpr std::size_t frames = 600;
    LossyLink l(frames);
    const auto ssrc = l.link.sender->ssrc();
    // 35 entries of 17 packets each name 595 packets; the list ten times over is 5950 sequence numbers.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
    for (int round = 0; round < 10; ++round)
        for (std::uint16_t k = 0; k < 35; ++k) entries.emplace_back(static_cast<std::uint16_t>(l.first + 17 * k), 0xFFFF);
    const auto compound = nack_compound(ssrc, entries);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    quill::test::CapturedLines captured;
    l.nack(compound, t0);
    l.nack(compound, t0 + 1ms);  // the same again at once: every packet it could resend went just now
    const std::string log = captured.err();
    const auto stats = l.link.sender->stats();
    EXPECT_EQ(stats.retransmitted, NACK_BUDGET);
    EXPECT_EQ(stats.nack_repeats, NACK_BUDGET);
    EXPECT_EQ(stats.nack_over_budget, 2 * (10 * 35 * 17 - NACK_BUDGET));
    EXPECT_EQ(stats.nack_misses, 0u);
    // One line says why, however often it happens.
    EXPECT_NE(log.find("asked for 5950 packets"), std::string::npos) << log;
    EXPECT_EQ(log.find("asked for", log.find("asked for") + 1), std::string::npos) << log;
    std::vector<std::uint16_t> offsets(NACK_BUDGET);
    for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<std::uint16_t>(i);
    ASSERT_NO_FATAL_FAILURE(l.expect_resends(offsets));
    ASSERT_NO_FATAL_FAILURE(l.expect_nothing_more());
}

TEST(RtpSender, FeedbackIsReadInOrderUntilTheSenderStops) {
    Link link({});
    const auto ssrc = link.sender->ssrc();
    // RR with a block about us, PLI, REMB of 1.5 Mbit/s (mantissa 187500, exponent 3).
    Bytes compound = rtcp_header(1, rtcp_type::RR, 7);
    base::append_big<4>(compound, 0x5EED);
    base::append_big<4>(compound, ssrc);
    base::append_big<4>(compound, 0x10000005);  // 1/16 lost, 5 in all
    base::append_big<4>(compound, 1234);
    base::append_big<4>(compound, 17);
    base::append_big<4>(compound, 0);
    base::append_big<4>(compound, 0);
    Bytes pli = rtcp_header(1, rtcp_type::PSFB, 2);
    base::append_big<4>(pli, 0x5EED);
    base::append_big<4>(pli, ssrc);
    Bytes remb = rtcp_header(15, rtcp_type::PSFB, 5);
    base::append_big<4>(remb, 0x5EED);
    base::append_big<4>(remb, 0);
    remb.insert(remb.end(), {'R', 'E', 'M', 'B'});
    base::append_big<4>(remb, 1u << 24 | 3u << 18 | 187500u);
    base::append_big<4>(remb, ssrc);
    compound.insert(compound.end(), pli.begin(), pli.end());
    compound.insert(compound.end(), remb.begin(), remb.end());
    link.from_viewer(compound);
    link.transport->take_datagram(pli);  // not protected: refused, never read
    link.from_viewer(pli);
    Bytes fir = rtcp_header(4, rtcp_type::PSFB, 4);
    base::append_big<4>(fir, 0x5EED);
    base::append_big<4>(fir, 0);
    base::append_big<4>(fir, ssrc);
    base::append_big<4>(fir, 1u << 24);  // request number 1
    link.from_viewer(fir);

    Bytes buffer(1500);
    auto first = link.runtime.block_on(link.sender->read_rtcp(buffer));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 3u);
    EXPECT_TRUE(std::equal(compound.begin(), compound.end(), buffer.begin()));
    ASSERT_TRUE(std::holds_alternative<RtcpRemb>((*first)[2]));
    EXPECT_EQ(std::get<RtcpRemb>((*first)[2]).bitrate, 1500000u);
    auto second = link.runtime.block_on(link.sender->read_rtcp(buffer));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RtcpPli>((*second)[0]));

    auto third = link.runtime.block_on(link.sender->read_rtcp(buffer));
    ASSERT_TRUE(third);
    ASSERT_EQ(third->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RtcpFir>((*third)[0]));

    const auto stats = link.sender->stats();
    EXPECT_EQ(stats.plis, 2u);
    EXPECT_EQ(stats.firs, 1u);
    EXPECT_EQ(stats.remb_bitrate, 1500000u);
    ASSERT_TRUE(stats.last_report);
    EXPECT_EQ(stats.last_report->cumulative_lost, 5);

    // A compound still queued when the sender stops is not read: the read fails at once.
    link.from_viewer(pli);
    link.sender->stop();
    EXPECT_FALSE(link.runtime.block_on(link.sender->read_rtcp(buffer)));
    EXPECT_FALSE(link.write(key_frame()));
}

// The report timer waits on the sender's clock, which the test moves; the report's RTP time is the latest packet's
// moved on by that clock's time since it left.
TEST(RtpSender, SenderReportsCarryTheCountsAndTheCname) {
    auto clock = std::make_shared<quill::test::ManualClock>();
    Link link({.sender_reports = true, .report_interval = 1000ms}, H264, {}, clock);
    ASSERT_TRUE(link.write(key_frame()));
    std::optional<std::uint32_t> media_timestamp;
    for (int i = 0; i < 4; ++i) {
        auto packet = link.next();
        ASSERT_TRUE(packet);
        media_timestamp = parse_rtp(*packet)->header.timestamp;
    }
    ASSERT_TRUE(clock->wait_for_state([&] { return clock->sleeping_until(1000ms); }));
    clock->advance(1000ms);
    auto report = link.next(true);
    ASSERT_TRUE(report);
    auto parsed = parse_rtcp(*report);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_FALSE(parsed->empty());
    const auto& sr = std::get<RtcpSenderReport>((*parsed)[0]);
    EXPECT_EQ(sr.ssrc, link.sender->ssrc());
    EXPECT_EQ(sr.packet_count, 4u);
    EXPECT_EQ(sr.rtp_timestamp, *media_timestamp + 90000u) << "one second of the clock at 90 kHz";
    const std::string text(report->begin(), report->end());
    EXPECT_NE(text.find("cname-of-ours"), std::string::npos);
}

TEST(RtpSender, EachCompoundReachesEverySenderItNames) {
    base::async::Runtime runtime;
    std::vector<std::shared_ptr<RtpSender>> senders;
    for (int i = 0; i < 3; ++i) senders.push_back(std::make_shared<RtpSender>(*SampleTrack::create(H264, "video", "s"), "c"));
    auto pli = [](std::uint32_t ssrc) {
        Bytes b = rtcp_header(1, rtcp_type::PSFB, 2);
        base::append_big<4>(b, 0x5EED);
        base::append_big<4>(b, ssrc);
        return b;
    };
    // PLI for the first and a receiver report about the second in one compound; then one naming nobody.
    Bytes compound = pli(senders[0]->ssrc());
    Bytes rr = rtcp_header(1, rtcp_type::RR, 7);
    base::append_big<4>(rr, 0x5EED);
    base::append_big<4>(rr, senders[1]->ssrc());
    for (int i = 0; i < 5; ++i) base::append_big<4>(rr, 0);
    compound.insert(compound.end(), rr.begin(), rr.end());
    const auto now = std::chrono::steady_clock::now();
    route_rtcp(compound, senders, now);
    route_rtcp(pli(senders[0]->ssrc() ^ senders[1]->ssrc() ^ senders[2]->ssrc() ^ 1), senders, now);
    route_rtcp(Bytes{0x80, 0xc9, 0, 9}, senders, now);  // broken: nobody

    Bytes buffer(1500);
    for (int i = 0; i < 2; ++i) {
        auto read = runtime.block_on(base::async::with_timeout(senders[i]->read_rtcp(buffer), 1s));
        ASSERT_TRUE(read) << i;
        EXPECT_EQ(read->size(), 2u);
    }
    EXPECT_EQ(senders[0]->stats().plis, 1u);
    EXPECT_EQ(senders[1]->stats().plis, 0u);  // the PLI was about the first
    // Nothing else was queued for anyone (routing queues at once, so an empty queue stays empty).
    for (auto& s : senders) {
        auto more = runtime.block_on(base::async::with_timeout(s->read_rtcp(buffer), 50ms));
        EXPECT_FALSE(more);
        s->stop();
    }
}

TEST(RtpSender, ATrackOffItsConnectionTakesSamplesAndSendsNothing) {
    base::async::Runtime runtime;
    auto track = *SampleTrack::create(H264, "video", "quill-monitor");
    EXPECT_TRUE(runtime.block_on(track->write_sample(key_frame(), 33ms)));  // never added
    auto sender = std::make_shared<RtpSender>(track, "c");
    ASSERT_TRUE(track->bind(sender));
    EXPECT_FALSE(track->bind(std::make_shared<RtpSender>(track, "c")));
    EXPECT_TRUE(runtime.block_on(track->write_sample(key_frame(), 33ms)));  // added, on no section
    EXPECT_EQ(sender->stats().packets_sent, 0u);
    EXPECT_FALSE(SampleTrack::create({"text/plain", 1000, 0, "", {}}, "t", "s"));
}

}  // namespace
}  // namespace quill::rtc
