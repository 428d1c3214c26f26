#pragma once
// The RTP fixed header (RFC 3550 5.1), its CSRC list and the header extension, which we keep as opaque bytes
// together with its profile word: we do not interpret extensions yet, only carry them through.

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace quill::rtc {

struct RtpHeader {
    bool marker = false;
    std::uint8_t payload_type = 0;  // 7 bits
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint32_t> csrcs;  // at most 15
    bool has_extension = false;
    std::uint16_t extension_profile = 0;
    std::vector<std::uint8_t> extension;  // a multiple of 4 bytes

    friend bool operator==(const RtpHeader&, const RtpHeader&) = default;
};

struct RtpPacket {
    RtpHeader header;
    std::vector<std::uint8_t> payload;
    std::uint8_t padding = 0;  // bytes of padding after the payload, count byte included; 0: none

    friend bool operator==(const RtpPacket&, const RtpPacket&) = default;
};

// Refused: short, version other than 2, extension or CSRC list longer than the packet, a padding count of 0 or
// larger than what follows the header.
base::Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> packet);
// The header's fields past their width (payload type over 127, more than 15 CSRCs, an extension not a multiple of
// 4 or over 65535 words) are a programming error and are cut to fit.
std::vector<std::uint8_t> write_rtp(const RtpPacket& packet);

}  // namespace quill::rtc
