#include "ice/turn/channel_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrune::turn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

struct RoundTripCase {
    std::uint16_t channel;
    std::size_t length;
    ChannelDataPadding padding;
    std::size_t encoded_size;
};

TEST(ChannelDataCodec, RoundTripsWithAndWithoutPadding) {
    const RoundTripCase cases[] = {
        {0x4000, 0, ChannelDataPadding::ToFour, 4},        {0x4001, 1, ChannelDataPadding::ToFour, 8},
        {0x4FFF, 4, ChannelDataPadding::ToFour, 8},        {0x4ABC, 5, ChannelDataPadding::ToFour, 12},
        {0x4000, 5, ChannelDataPadding::None, 9},          {0x4123, 3, ChannelDataPadding::None, 7},
        {0x4000, 0xFFFF, ChannelDataPadding::ToFour, 65540}, {0x4FFF, 0xFFFF, ChannelDataPadding::None, 65539},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " length " << c.length);
        const Bytes data = counting(c.length);
        auto encoded = encode_channel_data(c.channel, data, c.padding);
        ASSERT_TRUE(encoded);
        ASSERT_EQ(encoded->size(), c.encoded_size);
        EXPECT_EQ((*encoded)[0], c.channel >> 8);
        EXPECT_EQ((*encoded)[1], c.channel & 0xFF);
        EXPECT_EQ((*encoded)[2], c.length >> 8);
        EXPECT_EQ((*encoded)[3], c.length & 0xFF);
        for (std::size_t i = 4 + c.length; i < encoded->size(); ++i) EXPECT_EQ((*encoded)[i], 0) << "padding at " << i;

        auto decoded = decode_channel_data(*encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->channel, c.channel);
        EXPECT_EQ(Bytes(decoded->data.begin(), decoded->data.end()), data);
    }
}

TEST(ChannelDataCodec, EncodeRefusesWhatCannotBeSent) {
    for (std::uint16_t channel : {0x0000, 0x3FFF, 0x5000, 0x7FFF, 0xFFFF}) {
        auto r = encode_channel_data(static_cast<std::uint16_t>(channel), Bytes{1}, ChannelDataPadding::ToFour);
        ASSERT_FALSE(r) << channel;
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    }
    auto r = encode_channel_data(0x4000, Bytes(0x10000), ChannelDataPadding::None);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
}

TEST(ChannelDataCodec, DecodeIgnoresPaddingValues) {
    const Bytes padded{0x40, 0x02, 0x00, 0x01, 0xAA, 0xFF, 0xFF, 0xFF};
    auto d = decode_channel_data(padded);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->channel, 0x4002);
    EXPECT_EQ(Bytes(d->data.begin(), d->data.end()), Bytes{0xAA});
    // Part of the padding only, as a datagram may carry it.
    auto partial = decode_channel_data(ByteView(padded).first(6));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->data.size(), 1u);
}

TEST(ChannelDataCodec, DecodeRejectsMalformed) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"short header", {0x40, 0x00, 0x00}},
        {"channel below range", {0x3F, 0xFF, 0x00, 0x00}},
        {"channel reserved by RFC 8656", {0x50, 0x00, 0x00, 0x00}},
        {"channel 0x7FFF", {0x7F, 0xFF, 0x00, 0x00}},
        {"not channel data at all", {0x80, 0x00, 0x00, 0x00}},
        {"length past the end", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4}},
        {"length 0xFFFF with nothing", {0x40, 0x00, 0xFF, 0xFF}},
        {"more than padding after the data", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0, 0}},
        {"trailing bytes after empty data", {0x40, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        auto r = decode_channel_data(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << c.what;
    }
}

}  // namespace
}  // namespace kestrune::turn
