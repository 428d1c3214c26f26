#include "rtc/rtcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace quill::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<RtcpMessage> parse_ok(const Bytes& wire) {
    auto parsed = parse_rtcp(wire);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : std::vector<RtcpMessage>{};
}

const Bytes SDES = {0x81, 202, 0, 2, 0, 0, 0, 9, 1, 1, 'x', 0};
const Bytes BYE_WITH_REASON = {0x82, 203, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 4, 'g', 'o', 'n', 'e', 0, 0, 0};
const Bytes PLI = {0x81, 206, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6};
const Bytes NACK = {0x81, 205, 0, 3, 0, 0, 0, 5, 0, 0, 0, 6, 0xff, 0xfe, 0x80, 0x05};
const Bytes FIR = {0x84, 206, 0, 6, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7, 3, 0, 0, 0, 0, 0, 0, 8, 4, 0, 0, 0};
// 0x3ffff << 3 bits per second, for two SSRCs.
const Bytes REMB = {0x8f, 206, 0, 6, 0, 0, 0, 5, 0, 0, 0, 0, 'R', 'E', 'M', 'B',
                    2,    0x0f, 0xff, 0xff, 0, 0, 0, 7, 0, 0, 0, 8};

TEST(Rtcp, SenderReportWritesAndReadsBack) {
    RtcpSenderReport sr;
    sr.ssrc = 0x01020304;
    sr.ntp_timestamp = 0x1112131415161718;
    sr.rtp_timestamp = 0x21222324;
    sr.packet_count = 5;
    sr.octet_count = 6;
    const Bytes bare = write_rtcp_sr(sr);
    EXPECT_EQ(bare, (Bytes{0x80, 200, 0, 6, 1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                           0x21, 0x22, 0x23, 0x24, 0, 0, 0, 5, 0, 0, 0, 6}));

    sr.reports = {{7, 0x40, -3, 0x00010002, 100, 0xaabbccdd, 65536}, {8, 0, 0x7fffff, 0, 0, 0, 0}};
    const Bytes wire = write_rtcp_sr(sr);
    ASSERT_EQ(wire.size(), 28u + 2 * 24);
    EXPECT_EQ(wire[0], 0x82);
    EXPECT_EQ(wire[3], 18);
    EXPECT_EQ((Bytes{wire[32], wire[33], wire[34], wire[35]}), (Bytes{0x40, 0xff, 0xff, 0xfd}));  // -3 in 24 bits
    const auto parsed = parse_ok(wire);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(std::get<RtcpSenderReport>(parsed[0]), sr);

    // A loss count too large for 24 bits saturates rather than wrapping to a gain.
    sr.reports = {{7, 0, 0x1000000, 0, 0, 0, 0}};
    EXPECT_EQ(std::get<RtcpSenderReport>(parse_ok(write_rtcp_sr(sr)).at(0)).reports.at(0).cumulative_lost, 0x7fffff);
}

TEST(Rtcp, ReadsACompoundInOrderSkippingWhatItDoesNotUse) {
    RtcpSenderReport sr;
    sr.ssrc = 9;
    const Bytes rr = {0x81, 201, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, 2, 0xff, 0xff, 0xff, 0, 1, 0, 2, 0, 0, 0, 3,
                      0,    0,   0, 4, 0, 0, 0, 5};
    const Bytes app = {0x80, 204, 0, 2, 0, 0, 0, 9, 'a', 'b', 'c', 'd'};
    const Bytes afb_other = {0x8f, 206, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 'T', 'E', 'S', 'T'};
    const Bytes tmmbr = {0x83, 205, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6};
    const auto parsed =
        parse_ok(cat({write_rtcp_sr(sr), rr, SDES, app, NACK, tmmbr, PLI, FIR, afb_other, REMB, BYE_WITH_REASON}));
    ASSERT_EQ(parsed.size(), 7u);
    EXPECT_EQ(std::get<RtcpSenderReport>(parsed[0]), sr);
    EXPECT_EQ(std::get<RtcpReceiverReport>(parsed[1]), (RtcpReceiverReport{9, {{1, 2, -1, 0x10002, 3, 4, 5}}}));
    // PID 0xfffe, then bits 0 and 2 (0xffff, 0x0001) and 15 (0x000e) of the mask, across the wrap.
    EXPECT_EQ(std::get<RtcpNack>(parsed[2]), (RtcpNack{5, 6, {0xfffe, 0xffff, 0x0001, 0x000e}}));
    EXPECT_EQ(std::get<RtcpPli>(parsed[3]), (RtcpPli{5, 6}));
    EXPECT_EQ(std::get<RtcpFir>(parsed[4]), (RtcpFir{5, {{7, 3}, {8, 4}}}));
    EXPECT_EQ(std::get<RtcpRemb>(parsed[5]), (RtcpRemb{5, std::uint64_t{0x3ffff} << 3, {7, 8}}));
    EXPECT_EQ(std::get<RtcpBye>(parsed[6]), (RtcpBye{{1, 2}, "gone"}));
}

TEST(Rtcp, RembBitrates) {
    struct Case {
        std::uint8_t exponent;
        std::uint32_t mantissa;
        std::uint64_t bitrate;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, 1, 1},
        {10, 1000, 1024000},
        {46, 0x3ffff, std::uint64_t{0x3ffff} << 46},  // the top bit just reached
        {47, 0x3ffff, std::numeric_limits<std::uint64_t>::max()},
        {63, 1, std::uint64_t{1} << 63},
        {63, 2, std::numeric_limits<std::uint64_t>::max()},
        {63, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes wire = {0x8f, 206, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0, 0, 0};
        wire[17] = static_cast<std::uint8_t>(c.exponent << 2 | c.mantissa >> 16);
        wire[18] = static_cast<std::uint8_t>(c.mantissa >> 8);
        wire[19] = static_cast<std::uint8_t>(c.mantissa);
        const auto parsed = parse_ok(wire);
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(std::get<RtcpRemb>(parsed[0]).bitrate, c.bitrate) << int{c.exponent} << " " << c.mantissa;
    }
}

TEST(Rtcp, Padding) {
    // Padding on the last packet is taken off before the message is read.
    const Bytes padded_bye = {0xa1, 203, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4};
    const auto parsed = parse_ok(cat({PLI, padded_bye}));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(std::get<RtcpBye>(parsed[1]), (RtcpBye{{1}, ""}));
    // Padding on any other packet, of 0, or longer than the body is refused.
    EXPECT_FALSE(parse_rtcp(cat({padded_bye, PLI})));
    EXPECT_FALSE(parse_rtcp(Bytes{0xa1, 203, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(parse_rtcp(Bytes{0xa1, 203, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9}));
    EXPECT_FALSE(parse_rtcp(Bytes{0xa0, 203, 0, 0}));
}

TEST(Rtcp, RefusesMalformedCompounds) {
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    struct Case {
        const char* name;
        Bytes wire;
    };
    const Case cases[] = {
        {"empty", {}},
        {"short header", {0x80, 200, 0}},
        {"version 1", with(PLI, 0, 0x41)},
        {"length past the end", cut(PLI, 4)},
        {"trailing bytes after a packet", cat({PLI, {0x80, 201}})},
        {"sender report shorter than its fixed part", {0x80, 200, 0, 1, 0, 0, 0, 1}},
        {"report count beyond the body", with(write_rtcp_sr({}), 0, 0x81)},
        {"receiver report without SSRC", {0x80, 201, 0, 0}},
        {"BYE with more SSRCs than words", with(BYE_WITH_REASON, 0, 0x85)},
        {"BYE reason past the end", with(BYE_WITH_REASON, 12, 8)},
        {"feedback without media SSRC", {0x81, 206, 0, 1, 0, 0, 0, 5}},
        {"NACK with a half entry", {0xa1, 205, 0, 3, 0, 0, 0, 5, 0, 0, 0, 6, 0, 1, 0, 2}},  // padding leaves 2 bytes
        {"FIR with a half entry", {0x84, 206, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7}},
        {"REMB without its bitrate", {0x8f, 206, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 'R', 'E', 'M', 'B'}},
        {"REMB with fewer SSRCs than it counts", with(REMB, 16, 3)},
    };
    for (const Case& c : cases) EXPECT_FALSE(parse_rtcp(c.wire)) << c.name;
}

TEST(Rtcp, SdesCnameIsOneWordAlignedChunk) {
    for (const std::string& cname : std::vector<std::string>{"", "abc", "abcd", std::string(300, 'x')}) {
        const Bytes wire = write_rtcp_sdes_cname(0x01020304, cname);
        EXPECT_EQ(wire.size() % 4, 0u) << cname.size();
        EXPECT_EQ((std::size_t{wire[2]} << 8 | wire[3]) + 1, wire.size() / 4);
        EXPECT_EQ(wire[9], std::min<std::size_t>(cname.size(), 255));
        EXPECT_TRUE(parse_ok(cat({write_rtcp_sr({}), wire})).size() == 1);  // skipped, but well formed
    }
}

TEST(Rtcp, WhichSourcesAMessageNames) {
    RtcpReceiverReport rr{1, {{.ssrc = 6}}};
    struct Case {
        const char* name;
        RtcpMessage message;
        bool names_six;
    } cases[] = {
        {"report block", rr, true},
        {"receiver report from 6 about others", RtcpReceiverReport{6, {{.ssrc = 7}}}, false},
        {"sender report block", RtcpSenderReport{.ssrc = 1, .reports = {{.ssrc = 6}}}, true},
        {"NACK", RtcpNack{1, 6, {3}}, true},
        {"NACK from 6", RtcpNack{6, 7, {3}}, false},
        {"PLI", RtcpPli{1, 6}, true},
        {"FIR request", RtcpFir{1, {{7, 1}, {6, 2}}}, true},
        {"REMB list", RtcpRemb{1, 100000, {5, 6}}, true},
        {"REMB for others", RtcpRemb{6, 100000, {5}}, false},
        {"BYE", RtcpBye{{6}, ""}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(rtcp_names_ssrc(c.message, 6), c.names_six) << c.name;
}

}  // namespace
}  // namespace quill::rtc
