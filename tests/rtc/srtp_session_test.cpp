#include "rtc/srtp_session.hpp"

#include "rtc/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quill::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SrtpPair {
    SrtpKeys a;
    SrtpKeys b;  // a's mirror: what a protects, b unprotects
};

SrtpPair keys_for(SrtpProfile profile) {
    const std::size_t salt = profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
    SrtpPair p;
    p.a.profile = p.b.profile = profile;
    for (std::size_t i = 0; i < 16; ++i) {
        p.a.local_key.push_back(static_cast<std::uint8_t>(i));
        p.a.remote_key.push_back(static_cast<std::uint8_t>(0x80 + i));
    }
    for (std::size_t i = 0; i < salt; ++i) {
        p.a.local_salt.push_back(static_cast<std::uint8_t>(0x40 + i));
        p.a.remote_salt.push_back(static_cast<std::uint8_t>(0xc0 + i));
    }
    p.b.local_key = p.a.remote_key;
    p.b.local_salt = p.a.remote_salt;
    p.b.remote_key = p.a.local_key;
    p.b.remote_salt = p.a.local_salt;
    return p;
}

Bytes rtp(std::uint16_t seq) {
    RtpPacket p;
    p.header.payload_type = 96;
    p.header.sequence_number = seq;
    p.header.timestamp = 9000u * seq;
    p.header.ssrc = 0x11223344;
    p.payload.assign(100, 0x5a);
    return write_rtp(p);
}

// A receiver report with no blocks.
Bytes rtcp() { return {0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44}; }

class SrtpSessionTest : public testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpSessionTest, WhatOneSideProtectsTheOtherRecovers) {
    const SrtpPair keys = keys_for(GetParam());
    auto a = SrtpSession::create(keys.a);
    auto b = SrtpSession::create(keys.b);
    ASSERT_TRUE(a && b);
    for (std::uint16_t seq : {1, 2, 3, 500, 4}) {  // reordered within the window is fine
        const Bytes plain = rtp(seq);
        auto secured = a->protect_rtp(plain);
        ASSERT_TRUE(secured) << secured.error().message();
        EXPECT_GT(secured->size(), plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, secured->begin()));  // header in the clear
        EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), secured->begin() + 12));
        auto back = b->unprotect_rtp(*secured);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, plain);
    }
    // And the other way round, on the other key.
    auto from_b = b->protect_rtcp(rtcp());
    ASSERT_TRUE(from_b);
    auto control = a->unprotect_rtcp(*from_b);
    ASSERT_TRUE(control) << control.error().message();
    EXPECT_EQ(*control, rtcp());
    // A side cannot read its own packets: the directions are keyed apart.
    auto own = a->protect_rtp(rtp(7));
    ASSERT_TRUE(own);
    EXPECT_FALSE(a->unprotect_rtp(*own));
}

TEST_P(SrtpSessionTest, RefusesTamperedPackets) {
    const SrtpPair keys = keys_for(GetParam());
    auto a = SrtpSession::create(keys.a);
    auto b = SrtpSession::create(keys.b);
    ASSERT_TRUE(a && b);
    auto secured = a->protect_rtp(rtp(10));
    auto control = a->protect_rtcp(rtcp());
    ASSERT_TRUE(secured && control);
    // A bit flipped in the header, the payload, and the tag.
    for (std::size_t at : {std::size_t{3}, std::size_t{40}, secured->size() - 1}) {
        Bytes bad = *secured;
        bad[at] ^= 1;
        EXPECT_FALSE(b->unprotect_rtp(bad)) << "byte " << at;
    }
    for (std::size_t at : {std::size_t{1}, std::size_t{6}, control->size() - 1}) {
        Bytes bad = *control;
        bad[at] ^= 0x10;
        EXPECT_FALSE(b->unprotect_rtcp(bad)) << "byte " << at;
    }
    EXPECT_FALSE(b->unprotect_rtp(Bytes(secured->begin(), secured->end() - 1)));
    // Too short to be SRTP or SRTCP at all.
    for (const Bytes& junk : {Bytes{}, Bytes{0x80, 96, 0}, Bytes(control->begin(), control->begin() + 8)}) {
        EXPECT_FALSE(b->unprotect_rtp(junk));
        EXPECT_FALSE(b->unprotect_rtcp(junk));
    }
    // Untouched, they still pass after the forgeries.
    EXPECT_TRUE(b->unprotect_rtp(*secured));
    EXPECT_TRUE(b->unprotect_rtcp(*control));
}

TEST_P(SrtpSessionTest, RefusesReplays) {
    const SrtpPair keys = keys_for(GetParam());
    auto a = SrtpSession::create(keys.a);
    auto b = SrtpSession::create(keys.b);
    ASSERT_TRUE(a && b);
    auto first = a->protect_rtp(rtp(100));
    auto control = a->protect_rtcp(rtcp());
    ASSERT_TRUE(first && control);
    ASSERT_TRUE(b->unprotect_rtp(*first));
    ASSERT_TRUE(b->unprotect_rtcp(*control));
    auto again = b->unprotect_rtp(*first);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("replayed"), std::string::npos);
    EXPECT_FALSE(b->unprotect_rtcp(*control));
    // A retransmission we send keeps its sequence number, and protecting it again is allowed.
    EXPECT_TRUE(a->protect_rtp(rtp(100)));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpSessionTest,
                         testing::Values(SrtpProfile::Aes128CmHmacSha1_80, SrtpProfile::AeadAes128Gcm),
                         [](const auto& param_info) {
                             return param_info.param == SrtpProfile::AeadAes128Gcm ? std::string("AeadAes128Gcm")
                                                                             : std::string("Aes128CmHmacSha1_80");
                         });

TEST(SrtpSession, RefusesKeysOfTheWrongLength) {
    SrtpPair gcm = keys_for(SrtpProfile::AeadAes128Gcm);
    gcm.a.profile = SrtpProfile::Aes128CmHmacSha1_80;  // 12-byte salts for a profile that wants 14
    EXPECT_FALSE(SrtpSession::create(gcm.a));
    SrtpPair cm = keys_for(SrtpProfile::Aes128CmHmacSha1_80);
    cm.a.remote_key.pop_back();
    EXPECT_FALSE(SrtpSession::create(cm.a));
}

}  // namespace
}  // namespace quill::rtc
