#include "ice/stun/stun_message.hpp"
#include "ice/turn/channel_data.hpp"
#include "ice/turn/relay_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::turn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes stun_message(std::string_view software) {
    stun::MessageBuilder b({stun::method::BINDING, stun::StunClass::Request}, stun::new_transaction_id());
    if (!software.empty()) b.add_text(0x8022, software);
    auto m = b.build();
    EXPECT_TRUE(m);
    return Bytes(m->bytes().begin(), m->bytes().end());
}

Bytes channel_message(std::uint16_t channel, std::size_t length) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto m = encode_channel_data(channel, data, ChannelDataPadding::ToFour);
    EXPECT_TRUE(m);
    return *m;
}

// Header bytes whose first byte and length field are given, then zeros up to `size`.
Bytes header(std::uint8_t first, std::uint16_t length, std::size_t size = RELAY_FRAME_HEADER_SIZE) {
    Bytes b(size, 0);
    b[0] = first;
    b[2] = static_cast<std::uint8_t>(length >> 8);
    b[3] = static_cast<std::uint8_t>(length & 0xFF);
    return b;
}

// Mixed kinds and sizes, padding included, as a server may send them back to back.
std::vector<Bytes> sample_messages() {
    return {stun_message(""), channel_message(0x4000, 5), stun_message("relay"), channel_message(0x4FFF, 0),
            channel_message(0x4001, 100), stun_message("abc")};
}

Bytes concatenated(const std::vector<Bytes>& messages) {
    Bytes all;
    for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
    return all;
}

// Every message the framer has whole now; fails the test on a framing error.
std::vector<Bytes> drain(RelayFramer& f) {
    std::vector<Bytes> out;
    Bytes buf(RELAY_MAX_FRAME);
    for (;;) {
        auto r = f.next(buf);
        EXPECT_TRUE(r);
        if (!r || !*r) break;
        out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
    }
    // Whenever the framer wants more, one whole read must fit.
    EXPECT_GE(f.room(), RELAY_READ_CHUNK);
    return out;
}

void feed_all(RelayFramer& f, ByteView bytes) { ASSERT_EQ(f.feed(bytes), bytes.size()); }

void expect_framing_error(const IoResult<std::optional<std::size_t>>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, RELAY_FRAMING_TEXT);
}

TEST(RelayFrameSize, FollowsKindAndLength) {
    struct Case {
        std::uint8_t first;
        std::uint16_t length;
        std::optional<std::size_t> total;  // none: "relay framing"
    };
    const Case cases[] = {
        {0x00, 0, 20},      {0x01, 8, 28},          {0x3F, 65515, 65535}, {0x00, 65516, std::nullopt},
        {0x00, 0xFFFF, {}}, {0x40, 0, 4},           {0x40, 5, 12},        {0x7F, 8, 12},
        {0x40, 65528, 65532}, {0x40, 65529, {}},    {0x40, 0xFFFF, {}},   {0x80, 0, {}},
        {0xBF, 4, {}},      {0xC0, 0, {}},          {0xFF, 0xFFFF, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << int(c.first) << " length " << c.length);
        auto r = relay_frame_size(header(c.first, c.length));
        if (c.total) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.total);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, RELAY_FRAMING_TEXT);
        }
    }
}

TEST(RelayFramer, CoalescedMessagesComeOutOneByOne) {
    const auto messages = sample_messages();
    RelayFramer f;
    feed_all(f, concatenated(messages));
    EXPECT_EQ(drain(f), messages);
    EXPECT_EQ(f.pending(), 0u);
}

TEST(RelayFramer, SplitAtEveryPosition) {
    const auto messages = sample_messages();
    const Bytes all = concatenated(messages);
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        RelayFramer f;
        feed_all(f, ByteView(all).first(cut));
        auto got = drain(f);
        feed_all(f, ByteView(all).subspan(cut));
        for (auto& m : drain(f)) got.push_back(std::move(m));
        ASSERT_EQ(got, messages);
    }
}

TEST(RelayFramer, MessageComesOutWhenItsLastByteArrives) {
    const auto messages = sample_messages();
    const Bytes all = concatenated(messages);
    RelayFramer f;
    std::size_t given = 0;
    std::size_t end_of_next = messages[0].size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        feed_all(f, ByteView(all).subspan(i, 1));
        auto got = drain(f);
        if (i + 1 == end_of_next) {
            ASSERT_EQ(got.size(), 1u) << "byte " << i;
            EXPECT_EQ(got[0], messages[given]);
            if (++given < messages.size()) end_of_next += messages[given].size();
        } else {
            ASSERT_TRUE(got.empty()) << "byte " << i;
        }
    }
    EXPECT_EQ(given, messages.size());
}

TEST(RelayFramer, ShortBufferGetsTheFrontAndLosesTheRest) {
    const auto messages = sample_messages();
    RelayFramer f;
    feed_all(f, concatenated(messages));
    Bytes small(8);
    auto r = f.next(small);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 8u);
    EXPECT_EQ(small, Bytes(messages[0].begin(), messages[0].begin() + 8));
    auto rest = drain(f);
    ASSERT_EQ(rest.size(), messages.size() - 1);
    EXPECT_EQ(rest[0], messages[1]);
}

TEST(RelayFramer, BadFirstByteFailsForGood) {
    for (std::uint8_t first : {0x80, 0xAB, 0xC0, 0xFF}) {
        SCOPED_TRACE(int(first));
        RelayFramer f;
        Bytes buf(16);
        // Fewer than 4 bytes: the kind is not judged yet, the framer waits for more.
        feed_all(f, ByteView(header(first, 0)).first(3));
        auto waiting = f.next(buf);
        ASSERT_TRUE(waiting);
        EXPECT_FALSE(*waiting);
        feed_all(f, ByteView(header(first, 0)).subspan(3));
        for (int i = 0; i < 3; ++i) expect_framing_error(f.next(buf));
        EXPECT_EQ(f.pending(), 4u);
    }
}

TEST(RelayFramer, BadMessageAfterGoodOnesFailsOnlyWhenReached) {
    const Bytes good = stun_message("");
    Bytes stream = good;
    const Bytes bad = header(0x40, 65529);
    stream.insert(stream.end(), bad.begin(), bad.end());
    RelayFramer f;
    feed_all(f, stream);
    Bytes buf(RELAY_MAX_FRAME);
    auto first = f.next(buf);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, good.size());
    expect_framing_error(f.next(buf));
    expect_framing_error(f.next(buf));
}

TEST(RelayFramer, LargestMessagesPass) {
    for (const Bytes& m : {header(0x00, 65515, 65535), header(0x40, 65528, 65532)}) {
        RelayFramer f;
        feed_all(f, ByteView(m).first(m.size() - 1));
        EXPECT_TRUE(drain(f).empty());
        feed_all(f, ByteView(m).last(1));
        auto got = drain(f);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], m);
    }
}

TEST(RelayFramer, OversizeLengthFailsBeforeItsBody) {
    for (const Bytes& h : {header(0x00, 65516), header(0x40, 65529), header(0x3F, 0xFFFF)}) {
        RelayFramer f;
        feed_all(f, h);
        Bytes buf(16);
        expect_framing_error(f.next(buf));
    }
}

TEST(RelayFramer, HoldsNoMoreThanItsBound) {
    // A flood with no end: the framer takes what fits and leaves the rest to the reader.
    const Bytes flood = header(0x00, 65515, 3 * RELAY_FRAMER_CAPACITY);
    RelayFramer f;
    EXPECT_EQ(f.feed(flood), RELAY_FRAMER_CAPACITY);
    EXPECT_EQ(f.feed(flood), 0u);
    EXPECT_EQ(f.pending(), RELAY_FRAMER_CAPACITY);
    Bytes buf(RELAY_MAX_FRAME);
    auto r = f.next(buf);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, RELAY_MAX_FRAME);
    EXPECT_EQ(f.room(), RELAY_MAX_FRAME);
}

}  // namespace
}  // namespace kestrune::turn
