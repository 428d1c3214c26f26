#pragma once
// The sending side of one local track on a peer connection: it owns the track's RTP source (SSRC, sequence
// numbers, timestamps), packetizes samples, keeps a history of what it sent to answer NACKs with, sends sender
// reports, and takes the RTCP that names its SSRC: NACKs it answers itself, receiver reports and REMB it keeps as
// figures, and every compound is queued for read_rtcp, where the program reads PLI, FIR and REMB.
//
// What a NACK may cost is bounded, since one compound of a few hundred entries names thousands of packets: a
// sequence number asked for twice counts once, a packet goes again at most once per NACK_RESEND_GAP, and one
// compound's NACKs are looked at for NACK_BUDGET distinct packets at most.

#include "rtc/h264_packetizer.hpp"
#include "rtc/media_engine.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/send_history.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/session_clock.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::rtc {

class SampleTrack;
class SrtpTransport;

// Room for one RTP packet on the wire, SRTP tag included: the same 1200 bytes that DTLS keeps to.
inline constexpr std::size_t RTP_MTU = 1200;
// What a payload may take of it: the RTP header (12), the header extensions (12: their head, abs-send-time and
// playout-delay) and the longest SRTP tag (16).
inline constexpr std::size_t RTP_MAX_PAYLOAD = RTP_MTU - 12 - 12 - 16;

// The least time between two resends of one packet (about a round trip: a repeat sooner is the same loss asked
// for again), and the most packets one compound's NACKs may have looked up.
inline constexpr std::chrono::milliseconds NACK_RESEND_GAP{100};
inline constexpr std::size_t NACK_BUDGET = 256;

// abs-send-time: the send time in seconds as 6.18 fixed point, the low 24 bits (it wraps every 64 s).
std::uint32_t abs_send_time(std::chrono::nanoseconds since_epoch);

// The header extensions a source writes, under the ids the answer gave them (1..14; 0: not written).
struct RtpExtensionIds {
    int abs_send_time = 0;
    int playout_delay = 0;
};

// The RTP source's running state, and the packets of one sample made from it.
struct RtpSource {
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
    RtpExtensionIds extensions;
    std::uint16_t next_sequence = 0;
};
// The RTP header's size, extensions included, on every packet of `source`.
std::size_t rtp_header_size(const RtpSource& source);
// Consecutive sequence numbers from `source`, the sample's timestamp, the payloads' markers, and the source's
// extensions: abs-send-time stamped with `send_time`, and a playout delay of none (min 0, max 0).
std::vector<std::vector<std::uint8_t>> make_rtp_packets(RtpSource& source, std::span<const RtpPayload> payloads,
                                                        std::uint32_t timestamp,
                                                        std::chrono::steady_clock::time_point send_time);

// A look at each RTP packet before it leaves, for tests that lose packets on purpose: true drops it.
struct RtpSendEvent {
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool marker = false;
    bool retransmission = false;
};
using RtpSendFilter = std::function<bool(const RtpSendEvent&)>;

struct RtpSenderStats {
    std::uint64_t packets_sent = 0;  // first transmissions
    std::uint64_t octets_sent = 0;   // their payload bytes
    std::uint64_t retransmitted = 0;
    std::uint64_t nacks = 0;  // NACK messages for this source
    std::uint64_t nack_misses = 0;  // asked-for packets no longer in the history
    std::uint64_t nack_repeats = 0;  // asked for twice in a compound, or again within NACK_RESEND_GAP
    std::uint64_t nack_over_budget = 0;  // sequence numbers a compound asked for past NACK_BUDGET
    std::uint64_t plis = 0;
    std::uint64_t firs = 0;
    std::uint64_t sender_reports = 0;
    std::optional<std::uint64_t> remb_bitrate;  // the latest REMB that names this source
    std::optional<RtcpReportBlock> last_report;  // the latest report block about this source
};

class RtpSender : public std::enable_shared_from_this<RtpSender> {
public:
    // A random SSRC and starting points; `cname` goes into the SDES of the reports.
    RtpSender(std::shared_ptr<SampleTrack> track, std::string cname);
    ~RtpSender();
    RtpSender(const RtpSender&) = delete;
    RtpSender& operator=(const RtpSender&) = delete;

    const std::shared_ptr<SampleTrack>& track() const { return track_; }
    std::uint32_t ssrc() const { return ssrc_; }
    const std::string& cname() const { return cname_; }
    // The section the track goes out on, once the offer is applied; none while the track is off.
    std::optional<std::string> mid() const;
    std::optional<RtpCodecParameters> codec() const;

    // The next RTCP compound that names this sender's source, parsed; as much of its bytes as fit is copied into
    // `buffer`. Fails once the sender is stopped (its connection closed), even with compounds still queued.
    boost::asio::awaitable<base::Result<std::vector<RtcpMessage>>> read_rtcp(std::span<std::uint8_t> buffer);

    RtpSenderStats stats() const;

    // The stack's side. The negotiated codec (the offerer's payload type), header extensions and section.
    void place(RtpCodecParameters codec, RtpExtensionIds extensions, std::string mid);
    // Media may flow: packets go through `transport`; the report timer runs on `executor` and waits on `clock`,
    // which also stamps the packets' send times.
    void start(std::shared_ptr<SrtpTransport> transport, boost::asio::any_io_executor executor,
               MediaProcessors processors, RtpSendFilter filter, std::shared_ptr<base::async::SessionClock> clock);
    // A compound from the peer that names this source, come at `now`.
    void deliver_rtcp(std::span<const std::uint8_t> compound, const std::vector<RtcpMessage>& messages,
                      std::chrono::steady_clock::time_point now);
    // Ends reads, sends and reports.
    void stop();

    // Called by the track.
    boost::asio::awaitable<base::Result<void>> write_sample(std::span<const std::uint8_t> data,
                                                            std::chrono::nanoseconds duration);

private:
    struct QueuedRtcp {
        std::vector<std::uint8_t> bytes;
        std::vector<RtcpMessage> messages;
    };

    // Under mutex_: the packets of `asked` that go again at `now`, in the order asked.
    std::vector<std::vector<std::uint8_t>> take_resends(std::span<const std::uint16_t> asked,
                                                        std::chrono::steady_clock::time_point now);
    boost::asio::awaitable<void> resend(std::vector<std::vector<std::uint8_t>> packets);
    boost::asio::awaitable<void> report_loop(std::chrono::milliseconds interval,
                                             std::shared_ptr<base::async::SessionClock> clock);
    boost::asio::awaitable<base::Result<void>> send_packet(std::vector<std::uint8_t> packet, bool retransmission);

    const std::shared_ptr<SampleTrack> track_;
    const std::string cname_;
    const std::uint32_t ssrc_;
    const std::uint32_t timestamp_base_;
    H264Packetizer packetizer_{H264PacketizerConfig{RTP_MAX_PAYLOAD, true}};

    mutable std::mutex mutex_;
    std::optional<RtpCodecParameters> codec_;
    std::optional<std::string> mid_;
    RtpSource source_;
    std::chrono::nanoseconds elapsed_{0};  // sound: the samples' durations so far, the latest one's included
    std::optional<std::chrono::steady_clock::time_point> first_video_at_;  // video: when the first picture came
    std::optional<std::uint64_t> last_ticks_;  // the latest sample's clock ticks past the base
    std::shared_ptr<SrtpTransport> transport_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<base::async::SessionClock> clock_;  // set with the transport
    RtpSendFilter filter_;
    bool nack_responder_ = false;
    bool told_over_budget_ = false;  // the log line about a NACK past the budget is written once
    std::unique_ptr<SendHistory> history_;
    bool stopped_ = false;
    // The latest packet's timestamp and when it left, for the reports' RTP time.
    std::uint32_t last_timestamp_ = 0;
    std::chrono::steady_clock::time_point last_sent_at_;
    RtpSenderStats stats_;

    base::async::CloseSignal stop_signal_;
    std::optional<base::async::Sender<QueuedRtcp>> rtcp_tx_;
    std::optional<base::async::Receiver<QueuedRtcp>> rtcp_rx_;
};

// A compound from the peer, come at `now`, handed to every sender whose source one of its messages names; a
// compound that does not parse goes nowhere.
void route_rtcp(std::span<const std::uint8_t> compound, std::span<const std::shared_ptr<RtpSender>> senders,
                std::chrono::steady_clock::time_point now);

}  // namespace quill::rtc
