#pragma once
// RTCP as the viewer sends it: compound packets (RFC 3550 6) of sender and receiver reports, SDES, BYE, and the
// feedback messages our sender acts on: generic NACK, PLI (RFC 4585 6.2.1, 6.3.1), FIR (RFC 5104 4.3.1) and REMB
// (draft-alvestrand-rmcat-remb). The input comes from the network: every length is checked against the bytes
// there are. Reduced-size RTCP (RFC 5506) is accepted, so a compound need not begin with a report.

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quill::rtc {

namespace rtcp_type {
inline constexpr std::uint8_t SR = 200;
inline constexpr std::uint8_t RR = 201;
inline constexpr std::uint8_t SDES = 202;
inline constexpr std::uint8_t BYE = 203;
inline constexpr std::uint8_t APP = 204;
inline constexpr std::uint8_t RTPFB = 205;
inline constexpr std::uint8_t PSFB = 206;
}  // namespace rtcp_type

struct RtcpReportBlock {
    std::uint32_t ssrc = 0;
    std::uint8_t fraction_lost = 0;
    std::int32_t cumulative_lost = 0;  // 24 bits, signed: duplicates can outnumber losses
    std::uint32_t highest_sequence = 0;
    std::uint32_t jitter = 0;
    std::uint32_t last_sr = 0;
    std::uint32_t delay_since_last_sr = 0;

    friend bool operator==(const RtcpReportBlock&, const RtcpReportBlock&) = default;
};

struct RtcpSenderReport {
    std::uint32_t ssrc = 0;
    std::uint64_t ntp_timestamp = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t octet_count = 0;
    std::vector<RtcpReportBlock> reports;  // at most 31 are written

    friend bool operator==(const RtcpSenderReport&, const RtcpSenderReport&) = default;
};

struct RtcpReceiverReport {
    std::uint32_t ssrc = 0;
    std::vector<RtcpReportBlock> reports;

    friend bool operator==(const RtcpReceiverReport&, const RtcpReceiverReport&) = default;
};

struct RtcpBye {
    std::vector<std::uint32_t> ssrcs;
    std::string reason;

    friend bool operator==(const RtcpBye&, const RtcpBye&) = default;
};

// Generic NACK: the sequence numbers the receiver misses, each PID with its bitmask unfolded, in wire order.
struct RtcpNack {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
    std::vector<std::uint16_t> lost;

    friend bool operator==(const RtcpNack&, const RtcpNack&) = default;
};

struct RtcpPli {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;

    friend bool operator==(const RtcpPli&, const RtcpPli&) = default;
};

struct RtcpFir {
    struct Request {
        std::uint32_t ssrc = 0;
        std::uint8_t sequence = 0;  // the same number again is a repeat of the same request
        friend bool operator==(const Request&, const Request&) = default;
    };
    std::uint32_t sender_ssrc = 0;
    std::vector<Request> requests;

    friend bool operator==(const RtcpFir&, const RtcpFir&) = default;
};

struct RtcpRemb {
    std::uint32_t sender_ssrc = 0;
    std::uint64_t bitrate = 0;  // bits per second; a mantissa shifted past 64 bits reads as the largest value
    std::vector<std::uint32_t> ssrcs;

    friend bool operator==(const RtcpRemb&, const RtcpRemb&) = default;
};

using RtcpMessage = std::variant<RtcpSenderReport, RtcpReceiverReport, RtcpBye, RtcpNack, RtcpPli, RtcpFir, RtcpRemb>;

// The messages of a compound packet we understand, in order; SDES, APP and other types or feedback formats are
// skipped. The whole compound is refused when a packet's header is broken (version, length past the end,
// padding) or a message we read is shorter than what it declares.
base::Result<std::vector<RtcpMessage>> parse_rtcp(std::span<const std::uint8_t> compound);

std::vector<std::uint8_t> write_rtcp_sr(const RtcpSenderReport& report);
// An SDES packet with one chunk: the source's CNAME (cut to 255 bytes), as every compound we send carries.
std::vector<std::uint8_t> write_rtcp_sdes_cname(std::uint32_t ssrc, std::string_view cname);

// Whether a message is about the source `ssrc`: a report block, the media source of a NACK or PLI, a FIR request,
// one of a REMB's sources, or a BYE.
bool rtcp_names_ssrc(const RtcpMessage& message, std::uint32_t ssrc);

}  // namespace quill::rtc
