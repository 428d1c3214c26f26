#include "rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill::rtc {
namespace {

// What Chromium offers for a connection with a data channel and an audio transceiver (trimmed of codecs).
constexpr const char* chromium_offer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:aB3d\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0\r\n"
    "a=ice-ufrag:aB3d\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ReadsChromiumsOffer) {
    auto d = parse_sdp(chromium_offer);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->origin.session_id, "4611731400430051336");
    EXPECT_EQ(d->origin.address, "127.0.0.1");
    ASSERT_EQ(d->bundle_groups.size(), 1u);
    EXPECT_EQ(d->bundle_groups[0], (std::vector<std::string>{"0", "1"}));
    ASSERT_EQ(d->media.size(), 2u);
    const auto& audio = d->media[0];
    EXPECT_EQ(audio.kind, "audio");
    EXPECT_FALSE(audio.is_data_channel());
    EXPECT_TRUE(audio.rtcp_mux);
    EXPECT_EQ(audio.formats, std::vector<std::string>{"111"});
    const auto& data = d->media[1];
    EXPECT_TRUE(data.is_data_channel());
    EXPECT_EQ(data.mid, "1");
    EXPECT_EQ(data.port, 9);
    EXPECT_EQ(data.ice_ufrag, "aB3d");
    EXPECT_EQ(data.ice_pwd, "0123456789abcdefghijklmn");
    EXPECT_EQ(data.ice_options, std::vector<std::string>{"trickle"});
    ASSERT_EQ(data.fingerprints.size(), 1u);
    EXPECT_EQ(data.fingerprints[0].algorithm, "sha-256");
    EXPECT_TRUE(data.fingerprints[0].value.starts_with("6B:8B:"));
    EXPECT_EQ(data.setup, SdpSetup::Actpass);
    EXPECT_EQ(data.sctp_port, 5000);
    EXPECT_EQ(data.max_message_size, 262144u);
    ASSERT_EQ(data.candidates.size(), 1u);
    EXPECT_EQ(data.candidates[0], "candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0");
}

TEST(Sdp, WritesBackWhatItRead) {
    auto d = parse_sdp(chromium_offer);
    ASSERT_TRUE(d);
    EXPECT_EQ(write_sdp(*d), chromium_offer);
    // LF-only lines and a missing last line end read the same.
    std::string lf = chromium_offer;
    for (std::size_t i; (i = lf.find("\r\n")) != std::string::npos;) lf.erase(i, 1);
    lf.pop_back();
    auto again = parse_sdp(lf);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(write_sdp(*again), chromium_offer);
}

TEST(Sdp, SessionLevelValuesAreInherited) {
    auto d = parse_sdp(
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=setup:passive\r\n"
        "a=fingerprint:SHA-256 AA:BB\r\na=ice-lite\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=mid:data\r\n");
    ASSERT_TRUE(d) << d.error().message();
    const auto& m = d->media.at(0);
    EXPECT_TRUE(d->ice_lite);
    EXPECT_EQ(d->ice_ufrag_of(m), "u");
    EXPECT_EQ(d->ice_pwd_of(m), "p");
    EXPECT_EQ(d->setup_of(m), SdpSetup::Passive);
    ASSERT_EQ(d->fingerprints_of(m).size(), 1u);
    EXPECT_EQ(d->fingerprints_of(m)[0].algorithm, "sha-256");
}

TEST(Sdp, RefusesMalformedDescriptions) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
    const char* bad[] = {
        "",
        "o=- 1 1 IN IP4 0.0.0.0\r\n",                          // no v=
        "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n",            // wrong version
        "v=0\r\ns=-\r\n",                                      // no o=
        "v=0\r\no=- 1 1 IN IP4\r\ns=-\r\n",                    // short o=
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n",                   // no s=
    };
    for (const char* text : bad) EXPECT_FALSE(parse_sdp(text)) << text;
    const char* bad_lines[] = {
        "x\r\n", "A=b\r\n", "=b\r\n", "m=application\r\n", "m=application x UDP/DTLS/SCTP webrtc-datachannel\r\n",
        "m=application 70000 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=fingerprint:sha-256\r\n",
        "a=fingerprint:sha-256 A:BB\r\n", "a=fingerprint:sha-256 AA-BB\r\n", "a=setup:sideways\r\n",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:x\r\n",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:-1\r\n",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nt=0 0\r\n", "a=:x\r\n",
    };
    for (const char* line : bad_lines) EXPECT_FALSE(parse_sdp(head + line)) << line;
    EXPECT_FALSE(parse_sdp(head + std::string(MAX_SDP_SIZE, 'a')));
    std::string many = head;
    for (std::size_t i = 0; i <= MAX_MEDIA_SECTIONS; ++i) many += "m=audio 9 RTP/AVP 0\r\n";
    EXPECT_FALSE(parse_sdp(many));
}

TEST(Sdp, FingerprintsCompareWithoutCase) {
    EXPECT_TRUE(fingerprint_equal("AB:cd:01", "ab:CD:01"));
    EXPECT_FALSE(fingerprint_equal("AB:CD:01", "AB:CD:02"));
    EXPECT_FALSE(fingerprint_equal("AB:CD", "AB:CD:01"));
    const std::uint8_t digest[] = {0x0A, 0xFF, 0x10};
    EXPECT_EQ(fingerprint_hex(digest), "0A:FF:10");
}

AnswerParams our_params() {
    AnswerParams p;
    p.ice_ufrag = "OurUfragOurUfrag";
    p.ice_pwd = "OurPasswordOurPasswordOurPasswor";
    p.fingerprint = {"sha-256", "01:02:03"};
    p.session_id = "42";
    p.candidates = {"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host"};
    return p;
}

TEST(Sdp, AnswerAcceptsTheDataChannelAndRefusesMedia) {
    auto offer = parse_sdp(chromium_offer);
    ASSERT_TRUE(offer);
    auto answer = make_answer(*offer, our_params());
    ASSERT_TRUE(answer) << answer.error().message();
    const std::string text = write_sdp(*answer);
    EXPECT_EQ(text,
              "v=0\r\n"
              "o=- 42 2 IN IP4 127.0.0.1\r\n"
              "s=-\r\n"
              "t=0 0\r\n"
              "a=group:BUNDLE 1\r\n"
              "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "a=mid:0\r\n"
              "a=inactive\r\n"
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "a=ice-ufrag:OurUfragOurUfrag\r\n"
              "a=ice-pwd:OurPasswordOurPasswordOurPasswor\r\n"
              "a=ice-options:trickle\r\n"
              "a=fingerprint:sha-256 01:02:03\r\n"
              "a=setup:active\r\n"
              "a=mid:1\r\n"
              "a=sctp-port:5000\r\n"
              "a=max-message-size:262144\r\n"
              "a=candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host\r\n");
    // What we write, we read back with the same values.
    auto reread = parse_sdp(text);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(reread->media[1].setup, SdpSetup::Active);
    EXPECT_EQ(reread->media[1].candidates, answer->media[1].candidates);
    EXPECT_EQ(reread->media[0].port, 0);
}

TEST(Sdp, AnswerSetupFollowsTheOffer) {
    std::string offer_text = chromium_offer;
    for (std::size_t i; (i = offer_text.find("setup:actpass")) != std::string::npos;)
        offer_text.replace(i, 13, "setup:active");
    auto offer = parse_sdp(offer_text);
    ASSERT_TRUE(offer);
    auto answer = make_answer(*offer, our_params());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->media[1].setup, SdpSetup::Passive);
}

TEST(Sdp, AnswerRefusesOffersItCannotServe) {
    auto no_data = parse_sdp("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\na=mid:0\r\n");
    ASSERT_TRUE(no_data);
    EXPECT_FALSE(make_answer(*no_data, our_params()));
    auto no_fingerprint = parse_sdp(
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n");
    ASSERT_TRUE(no_fingerprint);
    EXPECT_FALSE(make_answer(*no_fingerprint, our_params()));
    auto holdconn = parse_sdp(
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AA\r\na=setup:holdconn\r\n");
    ASSERT_TRUE(holdconn);
    EXPECT_FALSE(make_answer(*holdconn, our_params()));
}

}  // namespace
}  // namespace quill::rtc
