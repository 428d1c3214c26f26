#include "rtc/rtcp.hpp"

#include "base/big_endian.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

namespace quill::rtc {
namespace {

constexpr std::size_t REPORT_BLOCK = 24;

using boost::endian::load_big_u16;
using boost::endian::load_big_u24;
using boost::endian::load_big_u32;

base::Error malformed(const char* what) { return base::Error(std::string("malformed RTCP ") + what); }

RtcpReportBlock read_block(const std::uint8_t* p) {
    RtcpReportBlock b;
    b.ssrc = load_big_u32(p);
    b.fraction_lost = p[4];
    const std::uint32_t lost = load_big_u24(p + 5);
    b.cumulative_lost = (lost & 0x800000) != 0 ? static_cast<std::int32_t>(lost) - 0x1000000
                                               : static_cast<std::int32_t>(lost);
    b.highest_sequence = load_big_u32(p + 8);
    b.jitter = load_big_u32(p + 12);
    b.last_sr = load_big_u32(p + 16);
    b.delay_since_last_sr = load_big_u32(p + 20);
    return b;
}

// Report blocks follow the fixed part; anything after them is a profile extension we do not read.
bool read_blocks(std::span<const std::uint8_t> body, std::size_t at, std::size_t count,
                 std::vector<RtcpReportBlock>& out) {
    if (body.size() < at + count * REPORT_BLOCK) return false;
    for (std::size_t i = 0; i < count; ++i) out.push_back(read_block(body.data() + at + i * REPORT_BLOCK));
    return true;
}

std::uint64_t remb_bitrate(std::uint32_t mantissa, unsigned exponent) {
    if (mantissa == 0) return 0;
    if (exponent > static_cast<unsigned>(std::countl_zero(std::uint64_t{mantissa})))
        return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t{mantissa} << exponent;
}

// One packet: its count field, type and body (after the 4-byte header, padding removed).
base::Result<void> read_packet(std::uint8_t count, std::uint8_t type, std::span<const std::uint8_t> body,
                               std::vector<RtcpMessage>& out) {
    const std::uint8_t* p = body.data();
    switch (type) {
    case rtcp_type::SR: {
        if (body.size() < 24) return malformed("sender report");
        RtcpSenderReport sr;
        sr.ssrc = load_big_u32(p);
        sr.ntp_timestamp = boost::endian::load_big_u64(p + 4);
        sr.rtp_timestamp = load_big_u32(p + 12);
        sr.packet_count = load_big_u32(p + 16);
        sr.octet_count = load_big_u32(p + 20);
        if (!read_blocks(body, 24, count, sr.reports)) return malformed("sender report");
        out.emplace_back(std::move(sr));
        return {};
    }
    case rtcp_type::RR: {
        if (body.size() < 4) return malformed("receiver report");
        RtcpReceiverReport rr;
        rr.ssrc = load_big_u32(p);
        if (!read_blocks(body, 4, count, rr.reports)) return malformed("receiver report");
        out.emplace_back(std::move(rr));
        return {};
    }
    case rtcp_type::BYE: {
        if (body.size() < 4u * count) return malformed("BYE");
        RtcpBye bye;
        for (std::size_t i = 0; i < count; ++i) bye.ssrcs.push_back(load_big_u32(p + 4 * i));
        const std::size_t at = 4u * count;
        if (body.size() > at && body[at] != 0) {
            const std::size_t length = body[at];
            if (body.size() - at - 1 < length) return malformed("BYE reason");
            bye.reason.assign(reinterpret_cast<const char*>(p + at + 1), length);
        }
        out.emplace_back(std::move(bye));
        return {};
    }
    case rtcp_type::RTPFB:
    case rtcp_type::PSFB: break;
    default: return {};  // SDES, APP, and what we do not know
    }

    // Feedback (RFC 4585 6.1): the count field is the format; sender and media SSRC, then the FCI.
    if (body.size() < 8) return malformed("feedback");
    const std::uint32_t sender = load_big_u32(p);
    const std::uint32_t media = load_big_u32(p + 4);
    const auto fci = body.subspan(8);
    if (type == rtcp_type::RTPFB && count == 1) {
        if (fci.size() % 4 != 0) return malformed("NACK");
        RtcpNack nack{sender, media, {}};
        for (std::size_t at = 0; at < fci.size(); at += 4) {
            const std::uint16_t pid = load_big_u16(fci.data() + at);
            const std::uint16_t mask = load_big_u16(fci.data() + at + 2);
            nack.lost.push_back(pid);
            for (unsigned bit = 0; bit < 16; ++bit)
                if ((mask >> bit) & 1u) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
        }
        out.emplace_back(std::move(nack));
    } else if (type == rtcp_type::PSFB && count == 1) {
        out.emplace_back(RtcpPli{sender, media});
    } else if (type == rtcp_type::PSFB && count == 4) {
        if (fci.size() % 8 != 0) return malformed("FIR");
        RtcpFir fir{sender, {}};
        for (std::size_t at = 0; at < fci.size(); at += 8)
            fir.requests.push_back({load_big_u32(fci.data() + at), fci[at + 4]});
        out.emplace_back(std::move(fir));
    } else if (type == rtcp_type::PSFB && count == 15) {
        // Application layer feedback: only REMB is ours, told by its four-letter identifier.
        if (fci.size() < 4 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return {};
        if (fci.size() < 8) return malformed("REMB");
        const std::size_t ssrcs = fci[4];
        if (fci.size() < 8 + 4 * ssrcs) return malformed("REMB");
        const unsigned exponent = fci[5] >> 2;
        const std::uint32_t mantissa = load_big_u24(fci.data() + 5) & 0x3ffff;
        RtcpRemb remb{sender, remb_bitrate(mantissa, exponent), {}};
        for (std::size_t i = 0; i < ssrcs; ++i) remb.ssrcs.push_back(load_big_u32(fci.data() + 8 + 4 * i));
        out.emplace_back(std::move(remb));
    }
    return {};
}

}  // namespace

base::Result<std::vector<RtcpMessage>> parse_rtcp(std::span<const std::uint8_t> compound) {
    if (compound.empty()) return malformed("packet: empty");
    std::vector<RtcpMessage> out;
    for (std::size_t at = 0; at < compound.size();) {
        if (compound.size() - at < 4) return malformed("header");
        const std::uint8_t* p = compound.data() + at;
        if ((p[0] >> 6) != 2) return malformed("version");
        const std::size_t size = (std::size_t{load_big_u16(p + 2)} + 1) * 4;
        if (compound.size() - at < size) return malformed("length");
        auto body = compound.subspan(at + 4, size - 4);
        if ((p[0] & 0x20) != 0) {
            // Only the last packet of a compound may be padded.
            if (at + size != compound.size()) return malformed("padding");
            const std::size_t padding = body.empty() ? 0 : body.back();
            if (padding == 0 || padding > body.size()) return malformed("padding");
            body = body.first(body.size() - padding);
        }
        if (auto read = read_packet(p[0] & 0x1f, p[1], body, out); !read) return read.error();
        at += size;
    }
    return out;
}

std::vector<std::uint8_t> write_rtcp_sr(const RtcpSenderReport& report) {
    const std::size_t blocks = std::min<std::size_t>(report.reports.size(), 31);
    std::vector<std::uint8_t> out;
    out.reserve(28 + blocks * REPORT_BLOCK);
    out.push_back(static_cast<std::uint8_t>(0x80 | blocks));
    out.push_back(rtcp_type::SR);
    const std::size_t words = (28 + blocks * REPORT_BLOCK) / 4 - 1;
    base::append_big(out, static_cast<std::uint16_t>(words));
    base::append_big(out, report.ssrc);
    base::append_big(out, report.ntp_timestamp);
    base::append_big(out, report.rtp_timestamp);
    base::append_big(out, report.packet_count);
    base::append_big(out, report.octet_count);
    for (std::size_t i = 0; i < blocks; ++i) {
        const RtcpReportBlock& b = report.reports[i];
        base::append_big(out, b.ssrc);
        // The loss count saturates at what 24 signed bits hold.
        const std::int32_t lost = std::clamp<std::int32_t>(b.cumulative_lost, -0x800000, 0x7fffff);
        out.push_back(b.fraction_lost);
        base::append_big<3>(out, static_cast<std::uint32_t>(lost));
        base::append_big(out, b.highest_sequence);
        base::append_big(out, b.jitter);
        base::append_big(out, b.last_sr);
        base::append_big(out, b.delay_since_last_sr);
    }
    return out;
}

std::vector<std::uint8_t> write_rtcp_sdes_cname(std::uint32_t ssrc, std::string_view cname) {
    const std::size_t length = std::min<std::size_t>(cname.size(), 255);
    // SSRC, CNAME item (type, length, text), the end item, then zeros to a 32-bit boundary (RFC 3550 6.5).
    const std::size_t chunk = (4 + 2 + length + 1 + 3) / 4 * 4;
    std::vector<std::uint8_t> out;
    out.reserve(4 + chunk);
    out.push_back(0x81);
    out.push_back(rtcp_type::SDES);
    const std::size_t words = chunk / 4;
    base::append_big(out, static_cast<std::uint16_t>(words));
    base::append_big(out, ssrc);
    out.push_back(1);  // CNAME
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(length));
    out.resize(4 + chunk, 0);
    return out;
}

bool rtcp_names_ssrc(const RtcpMessage& message, std::uint32_t ssrc) {
    auto in_blocks = [ssrc](const std::vector<RtcpReportBlock>& blocks) {
        return std::any_of(blocks.begin(), blocks.end(), [ssrc](const RtcpReportBlock& b) { return b.ssrc == ssrc; });
    };
    auto in_list = [ssrc](const std::vector<std::uint32_t>& list) {
        return std::find(list.begin(), list.end(), ssrc) != list.end();
    };
    return std::visit(
        [&](const auto& m) -> bool {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, RtcpSenderReport> || std::is_same_v<T, RtcpReceiverReport>) {
                return in_blocks(m.reports);
            } else if constexpr (std::is_same_v<T, RtcpNack> || std::is_same_v<T, RtcpPli>) {
                return m.media_ssrc == ssrc;
            } else if constexpr (std::is_same_v<T, RtcpFir>) {
                return std::any_of(m.requests.begin(), m.requests.end(),
                                   [ssrc](const RtcpFir::Request& r) { return r.ssrc == ssrc; });
            } else {
                return in_list(m.ssrcs);  // REMB, BYE
            }
        },
        message);
}

}  // namespace quill::rtc
