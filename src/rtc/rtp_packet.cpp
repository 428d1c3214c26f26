#include "rtc/rtp_packet.hpp"

#include "base/big_endian.hpp"

#include <algorithm>
#include <cstddef>

namespace quill::rtc {

using boost::endian::load_big_u16;
using boost::endian::load_big_u32;

base::Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> packet) {
    if (packet.size() < 12) return base::Error("RTP packet is too short");
    const std::uint8_t* p = packet.data();
    if ((p[0] >> 6) != 2) return base::Error("RTP version is not 2");
    RtpPacket out;
    const bool padded = (p[0] & 0x20) != 0;
    out.header.has_extension = (p[0] & 0x10) != 0;
    const std::size_t csrc_count = p[0] & 0x0f;
    out.header.marker = (p[1] & 0x80) != 0;
    out.header.payload_type = p[1] & 0x7f;
    out.header.sequence_number = load_big_u16(p + 2);
    out.header.timestamp = load_big_u32(p + 4);
    out.header.ssrc = load_big_u32(p + 8);
    std::size_t at = 12;
    if (packet.size() < at + 4 * csrc_count) return base::Error("RTP CSRC list is truncated");
    for (std::size_t i = 0; i < csrc_count; ++i, at += 4) out.header.csrcs.push_back(load_big_u32(p + at));
    if (out.header.has_extension) {
        if (packet.size() < at + 4) return base::Error("RTP header extension is truncated");
        out.header.extension_profile = load_big_u16(p + at);
        const std::size_t length = std::size_t{load_big_u16(p + at + 2)} * 4;
        at += 4;
        if (packet.size() - at < length) return base::Error("RTP header extension is truncated");
        out.header.extension.assign(p + at, p + at + length);
        at += length;
    }
    std::size_t end = packet.size();
    if (padded) {
        const std::uint8_t count = p[end - 1];
        if (count == 0 || count > end - at) return base::Error("RTP padding is invalid");
        out.padding = count;
        end -= count;
    }
    out.payload.assign(p + at, p + end);
    return out;
}

std::vector<std::uint8_t> write_rtp(const RtpPacket& packet) {
    const RtpHeader& h = packet.header;
    const std::size_t csrcs = std::min<std::size_t>(h.csrcs.size(), 15);
    const std::size_t ext_words = std::min<std::size_t>(h.extension.size() / 4, 0xffff);
    std::vector<std::uint8_t> out;
    out.reserve(12 + 4 * csrcs + (h.has_extension ? 4 + 4 * ext_words : 0) + packet.payload.size() +
                packet.padding);
    out.push_back(static_cast<std::uint8_t>(0x80 | (packet.padding != 0 ? 0x20 : 0) | (h.has_extension ? 0x10 : 0) |
                                            csrcs));
    out.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
    base::append_big(out, h.sequence_number);
    base::append_big(out, h.timestamp);
    base::append_big(out, h.ssrc);
    for (std::size_t i = 0; i < csrcs; ++i) base::append_big(out, h.csrcs[i]);
    if (h.has_extension) {
        base::append_big(out, h.extension_profile);
        base::append_big(out, static_cast<std::uint16_t>(ext_words));
        out.insert(out.end(), h.extension.begin(), h.extension.begin() + static_cast<std::ptrdiff_t>(4 * ext_words));
    }
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    if (packet.padding != 0) {
        out.insert(out.end(), packet.padding - 1u, 0);
        out.push_back(packet.padding);
    }
    return out;
}

}  // namespace quill::rtc
