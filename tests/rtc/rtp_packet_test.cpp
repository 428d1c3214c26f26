#include "rtc/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quill::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtpPacket, WritesTheFixedHeaderBitForBit) {
    RtpPacket p;
    p.header.marker = true;
    p.header.payload_type = 96;
    p.header.sequence_number = 0xabcd;
    p.header.timestamp = 0x01020304;
    p.header.ssrc = 0xdeadbeef;
    p.payload = {0xaa, 0xbb};
    EXPECT_EQ(write_rtp(p), (Bytes{0x80, 0xe0, 0xab, 0xcd, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef, 0xaa, 0xbb}));
}

TEST(RtpPacket, RoundTripsEveryOptionalPart) {
    RtpPacket plain;
    plain.header.payload_type = 111;
    plain.header.sequence_number = 65535;
    plain.header.timestamp = 0xffffffff;
    plain.payload = {1, 2, 3};

    RtpPacket full = plain;
    full.header.marker = true;
    full.header.csrcs = {1, 0x12345678, 0xffffffff};
    full.header.has_extension = true;
    full.header.extension_profile = 0xbede;
    full.header.extension = {0x10, 0x22, 0, 0, 0x21, 1, 2, 0};
    full.padding = 4;

    RtpPacket empty_extension = plain;
    empty_extension.header.has_extension = true;
    empty_extension.header.extension_profile = 0x1000;
    RtpPacket no_payload = plain;
    no_payload.payload.clear();
    no_payload.padding = 1;

    for (const RtpPacket& p : {plain, full, empty_extension, no_payload}) {
        const Bytes wire = write_rtp(p);
        auto back = parse_rtp(wire);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, p);
    }
    const Bytes wire = write_rtp(full);
    EXPECT_EQ(wire[0], 0x80 | 0x20 | 0x10 | 3);
    EXPECT_EQ(wire.size(), 12u + 12 + 4 + 8 + 3 + 4);
    EXPECT_EQ(wire.back(), 4);
}

TEST(RtpPacket, RefusesMalformedPackets) {
    const Bytes header = {0x80, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    auto with = [&](std::uint8_t first, Bytes tail) {
        Bytes out = header;
        out[0] = first;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    const Bytes cases[] = {
        {},
        Bytes(header.begin(), header.end() - 1),
        with(0x40, {}),                             // version 1
        with(0x81, {0, 0, 0}),                      // CSRC cut short
        with(0x90, {0xbe, 0xde, 0}),                // extension header cut short
        with(0x90, {0xbe, 0xde, 0, 2, 1, 2, 3, 4}), // extension says two words, has one
        with(0xa0, {1, 2, 0}),                      // padding count 0
        with(0xa0, {1, 2, 4}),                      // padding longer than what follows the header
    };
    for (const Bytes& c : cases) EXPECT_FALSE(parse_rtp(c)) << testing::PrintToString(c);
    // The padding may take everything after the header.
    auto all_padding = parse_rtp(with(0xa0, {0, 0, 3}));
    ASSERT_TRUE(all_padding);
    EXPECT_TRUE(all_padding->payload.empty());
}

}  // namespace
}  // namespace quill::rtc
