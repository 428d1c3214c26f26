// How our tracks meet a browser's offer: the one H.264 format of ours among the many a browser offers (its payload
// type kept), Opus, the feedback and header extensions both sides know (abs-send-time and playout-delay, never
// transport-cc), and the four tracks of a viewer session placed on the sections of the watch page's offer (one
// receive-only video section and a data channel) and of an offer with one audio and three video sections.

#include "rtc/media_negotiation.hpp"
#include "rtc/peer_connection.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

namespace quill::rtc {
namespace {

using namespace std::chrono_literals;

constexpr const char* H264_FMTP = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
const std::string FINGERPRINT =
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";

// A video section as Chromium writes it, receive-only unless told: VP8, several H.264 profiles and modes, RTX,
// RED and FEC, with goog-remb, transport-cc, ccm fir, nack and nack pli on each video format.
std::string video_section(const std::string& mid, const std::string& direction = "recvonly") {
    std::string s = "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 112 116 117\r\n"
                    "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Ab3d\r\n"
                    "a=ice-pwd:0123456789abcdefghijklmn\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " +
                    FINGERPRINT + "\r\na=setup:actpass\r\na=mid:" + mid +
                    "\r\na=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
                    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
                    "a=extmap:3 urn:3gpp:video-orientation\r\n"
                    "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
                    "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
                    "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=" + direction +
                    "\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
    auto format = [&s](int pt, const std::string& map, const std::string& fmtp, bool feedback) {
        s += "a=rtpmap:" + std::to_string(pt) + " " + map + "\r\n";
        if (feedback) {
            for (const char* fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"})
                s += "a=rtcp-fb:" + std::to_string(pt) + " " + fb + "\r\n";
        }
        if (!fmtp.empty()) s += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
    };
    format(96, "VP8/90000", "", true);
    format(97, "rtx/90000", "apt=96", false);
    format(102, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", true);
    format(103, "rtx/90000", "apt=102", false);
    format(104, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", true);
    format(105, "rtx/90000", "apt=104", false);
    format(106, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", true);
    format(107, "rtx/90000", "apt=106", false);
    format(108, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", true);
    format(109, "rtx/90000", "apt=108", false);
    format(112, "H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", true);
    format(116, "red/90000", "", false);
    format(117, "ulpfec/90000", "", false);
    return s;
}

std::string audio_section(const std::string& mid) {
    return "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Ab3d\r\na=ice-pwd:0123456789abcdefghijklmn\r\n"
           "a=ice-options:trickle\r\na=fingerprint:sha-256 " + FINGERPRINT + "\r\na=setup:actpass\r\na=mid:" + mid +
           "\r\na=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
           "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
           "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
           "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n"
           "a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\n"
           "a=rtpmap:110 telephone-event/48000\r\na=rtpmap:126 telephone-event/8000\r\n";
}

std::string data_section(const std::string& mid) {
    return "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Ab3d\r\n"
           "a=ice-pwd:0123456789abcdefghijklmn\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " +
           FINGERPRINT + "\r\na=setup:actpass\r\na=mid:" + mid + "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

std::string offer(const std::vector<std::string>& sections, const std::string& bundle) {
    std::string s = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + bundle +
                    "\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
    for (const auto& section : sections) s += section;
    return s;
}

// The watch page's offer, and one with sound and three pictures.
const std::string WATCH_OFFER = offer({video_section("0"), data_section("1")}, "0 1");
const std::string FOUR_OFFER =
    offer({audio_section("0"), video_section("1"), video_section("2"), video_section("3"), data_section("4")},
          "0 1 2 3 4");

MediaEngine session_engine(MediaProcessors& processors) {
    MediaEngine engine;
    EXPECT_TRUE(engine.register_codec(
        {{"video/H264", 90000, 0, H264_FMTP, {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}}, 109},
        MediaKind::Video));
    EXPECT_TRUE(engine.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                      MediaKind::Audio));
    EXPECT_TRUE(register_default_processors(engine, processors));
    return engine;
}

TEST(MediaNegotiation, H264IsMatchedByModeAndProfileNotLevel) {
    const RtpCodecCapability ours{"video/H264", 90000, 0, H264_FMTP, {}};
    struct Case {
        const char* fmtp;
        bool matches;
    } cases[] = {
        {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", true},
        {"profile-level-id=42E034;packetization-mode=1", true},  // another level, upper-case hex
        {"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", false},
        {"profile-level-id=42e01f", false},  // mode 0 by default
        {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", false},  // baseline, not constrained
        {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", false},
        {"packetization-mode=1", false},  // 42000a by default
    };
    for (const auto& c : cases) {
        const OfferedFormat f{100, "H264", 90000, 0, c.fmtp, {}};
        EXPECT_EQ(match_format(std::span(&f, 1), ours).has_value(), c.matches) << c.fmtp;
    }
    const OfferedFormat vp8{96, "VP8", 90000, 0, "", {}};
    EXPECT_FALSE(match_format(std::span(&vp8, 1), ours));
    const OfferedFormat mono{111, "opus", 48000, 1, "", {}};
    EXPECT_FALSE(match_format(std::span(&mono, 1), RtpCodecCapability{"audio/opus", 48000, 2, "", {}}));
}

TEST(MediaNegotiation, TracksTakeTheSectionsOfTheirKindInOrder) {
    MediaProcessors processors;
    const MediaEngine engine = session_engine(processors);
    const RtpCodecCapability h264{"video/H264", 90000, 0, H264_FMTP, {}};
    const RtpCodecCapability opus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
    const std::vector<TrackWish> tracks{{MediaKind::Audio, opus},
                                        {MediaKind::Video, h264},
                                        {MediaKind::Video, h264},
                                        {MediaKind::Video, h264}};
    auto four = plan_media(*parse_sdp(FOUR_OFFER), engine, tracks);
    ASSERT_EQ(four.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(four[i].section, i);
        EXPECT_EQ(four[i].track, i);
    }
    EXPECT_EQ(four[0].codec.payload_type, 111);
    EXPECT_EQ(four[1].codec.payload_type, 106);  // the offerer's number for our H.264
    EXPECT_EQ(four[1].feedback, (std::vector<std::string>{"goog-remb", "ccm fir", "nack", "nack pli"}));
    EXPECT_EQ(four[1].extensions, (std::vector<std::pair<int, std::string>>{{2, std::string(ABS_SEND_TIME_URI)},
                                                                         {6, std::string(PLAYOUT_DELAY_URI)}}));
    EXPECT_TRUE(four[0].extensions.empty());
    EXPECT_TRUE(four[0].feedback.empty());  // transport-cc is not ours

    auto watch = plan_media(*parse_sdp(WATCH_OFFER), engine, tracks);
    ASSERT_EQ(watch.size(), 1u);
    EXPECT_EQ(watch[0].track, 1u);  // the main picture; sound, monitor and window stay off

    // A section the viewer only sends on gets no track; the next one of its kind does.
    auto sending = plan_media(*parse_sdp(offer({video_section("0", "sendonly"), video_section("1")}, "0 1")), engine,
                              std::span(tracks).subspan(1, 1));
    ASSERT_EQ(sending.size(), 2u);
    EXPECT_FALSE(sending[0].track);
    EXPECT_EQ(sending[1].track, 0u);
}

// The whole answer as our peer connection writes it, for both offers.
struct Answered {
    base::async::Runtime runtime;
    std::shared_ptr<PeerConnection> pc;
    std::vector<std::shared_ptr<RtpSender>> senders;
    SessionDescription answer;

    explicit Answered(const std::string& offer_text) {
        MediaProcessors processors;
        MediaEngine engine = session_engine(processors);
        SettingEngine settings;
        settings.mdns_mode = kestrune::MulticastDnsMode::Disabled;
        settings.candidate_types = {kestrune::CandidateType::Host};
        settings.network_types = {kestrune::NetworkType::Udp4};
        settings.ip_filter = [](const kestrune::IpAddress& ip) { return ip == *kestrune::IpAddress::parse("127.0.0.1"); };
        pc = *runtime.block_on(PeerConnection::create({}, settings, engine, processors));
        const RtpCodecCapability h264{"video/H264", 90000, 0, H264_FMTP, {}};
        const RtpCodecCapability opus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
        // The session's order: sound, main picture, monitor, window.
        for (auto [codec, track, stream] : {std::tuple{opus, "audio", "quill-sound"},
                                            std::tuple{h264, "video", "quill-picture"},
                                            std::tuple{h264, "video", "quill-monitor"},
                                            std::tuple{h264, "video", "quill-window"}}) {
            auto added = pc->add_track(*SampleTrack::create(codec, track, stream));
            EXPECT_TRUE(added) << added.error().message();
            senders.push_back(*added);
        }
        auto set = runtime.block_on(pc->set_remote_offer(offer_text));
        EXPECT_TRUE(set) << set.error().message();
        auto text = runtime.block_on(pc->create_answer());
        EXPECT_TRUE(text) << text.error().message();
        answer = *parse_sdp(*text);
    }
    ~Answered() { runtime.block_on(pc->close()); }

    std::vector<std::string> values(std::size_t section, const std::string& name) const {
        std::vector<std::string> out;
        for (const auto* a : answer.media[section].attributes_named(name)) out.push_back(a->value.value_or(""));
        return out;
    }
    bool has(std::size_t section, const std::string& name) const {
        return !answer.media[section].attributes_named(name).empty();
    }
};

TEST(MediaNegotiation, TheWatchPageGetsTheMainPictureOnItsOneVideoSection) {
    Answered a(WATCH_OFFER);
    ASSERT_EQ(a.answer.media.size(), 2u);
    EXPECT_EQ(a.answer.bundle_groups, (std::vector<std::vector<std::string>>{{"0", "1"}}));
    const auto& video = a.answer.media[0];
    EXPECT_EQ(video.port, 9);
    EXPECT_EQ(video.formats, std::vector<std::string>{"106"});
    EXPECT_TRUE(a.has(0, "sendonly"));
    EXPECT_TRUE(a.has(0, "rtcp-mux"));
    EXPECT_EQ(a.values(0, "msid"), std::vector<std::string>{"quill-picture video"});
    EXPECT_EQ(a.values(0, "rtpmap"), std::vector<std::string>{"106 H264/90000"});
    EXPECT_EQ(a.values(0, "fmtp"), std::vector<std::string>{"106 " + std::string(H264_FMTP)});
    EXPECT_EQ(a.values(0, "rtcp-fb"),
              (std::vector<std::string>{"106 goog-remb", "106 ccm fir", "106 nack", "106 nack pli"}));
    // abs-send-time and playout-delay under the offer's ids; transport-cc neither as feedback nor as an extension.
    EXPECT_EQ(a.values(0, "extmap"),
              (std::vector<std::string>{"2 " + std::string(ABS_SEND_TIME_URI), "6 " + std::string(PLAYOUT_DELAY_URI)}));
    EXPECT_EQ(a.values(0, "ssrc").size(), 2u);
    EXPECT_NE(a.values(0, "ssrc")[0].find(std::to_string(a.senders[1]->ssrc()) + " cname:"), std::string::npos);
    EXPECT_TRUE(a.answer.media[1].is_data_channel());
    EXPECT_EQ(a.answer.media[1].port, 9);

    EXPECT_EQ(a.senders[1]->mid(), "0");
    EXPECT_EQ(a.senders[1]->codec()->payload_type, 106);
    EXPECT_FALSE(a.senders[0]->mid());
    EXPECT_FALSE(a.senders[2]->mid());
    EXPECT_FALSE(a.senders[3]->mid());
    // A track that found no section takes samples and sends nothing.
    const std::vector<std::uint8_t> frame{0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_TRUE(a.runtime.block_on(a.senders[2]->track()->write_sample(frame, 33ms)));
}

TEST(MediaNegotiation, SoundAndThreePicturesTakeTheirSectionsInOrder) {
    Answered a(FOUR_OFFER);
    ASSERT_EQ(a.answer.media.size(), 5u);
    EXPECT_EQ(a.answer.bundle_groups, (std::vector<std::vector<std::string>>{{"0", "1", "2", "3", "4"}}));
    EXPECT_EQ(a.values(0, "msid"), std::vector<std::string>{"quill-sound audio"});
    EXPECT_EQ(a.values(0, "rtpmap"), std::vector<std::string>{"111 opus/48000/2"});
    EXPECT_EQ(a.values(0, "fmtp"), std::vector<std::string>{"111 minptime=10;useinbandfec=1"});
    EXPECT_TRUE(a.values(0, "rtcp-fb").empty());
    EXPECT_TRUE(a.values(0, "extmap").empty());
    const char* streams[] = {"quill-picture", "quill-monitor", "quill-window"};
    for (std::size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(a.values(i, "msid"), std::vector<std::string>{std::string(streams[i - 1]) + " video"});
        EXPECT_TRUE(a.has(i, "sendonly"));
        EXPECT_EQ(a.senders[i]->mid(), std::to_string(i));
    }
    EXPECT_EQ(a.senders[0]->mid(), "0");
    // Every source is its own.
    EXPECT_NE(a.senders[1]->ssrc(), a.senders[2]->ssrc());
    EXPECT_NE(a.senders[2]->ssrc(), a.senders[3]->ssrc());
}

TEST(MediaNegotiation, SectionsWithoutATrackOrACodecOfOurs) {
    // Two video sections for one track: the second is answered inactive; a VP8-only section is refused.
    std::string vp8 = video_section("2");
    vp8.replace(vp8.find(" 96 97 102"), std::string(" 96 97 102 103 104 105 106 107 108 109 112 116 117").size(),
                " 96 97");
    const std::string text = offer({video_section("0"), video_section("1"), vp8, data_section("3")}, "0 1 2 3");
    MediaProcessors processors;
    const MediaEngine engine = session_engine(processors);
    const RtpCodecCapability h264{"video/H264", 90000, 0, H264_FMTP, {}};
    std::vector<SdpMediaAnswer> media;
    for (const auto& plan : plan_media(*parse_sdp(text), engine, std::vector<TrackWish>{{MediaKind::Video, h264}})) {
        SdpMediaAnswer m;
        m.section = plan.section;
        m.payload_type = plan.codec.payload_type;
        m.rtpmap = "H264/90000";
        m.send = plan.track.has_value();
        m.ssrc = 7;
        m.stream_id = "s";
        m.track_id = "t";
        media.push_back(m);
    }
    AnswerParams params;
    params.ice_ufrag = "u";
    params.ice_pwd = "p";
    params.fingerprint = {"sha-256", "01:02"};
    params.media = media;
    auto answer = make_answer(*parse_sdp(text), params);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->media[0].port, 9);
    EXPECT_FALSE(answer->media[0].attributes_named("sendonly").empty());
    EXPECT_EQ(answer->media[1].port, 9);
    EXPECT_FALSE(answer->media[1].attributes_named("inactive").empty());
    EXPECT_TRUE(answer->media[1].attributes_named("msid").empty());
    EXPECT_EQ(answer->media[2].port, 0);
    EXPECT_EQ(answer->bundle_groups, (std::vector<std::vector<std::string>>{{"0", "1", "3"}}));

    // A bundle-only section (port 0 in the offer) is answered like the others.
    std::string bundle_only = text;
    const auto second = bundle_only.find("m=video 9", bundle_only.find("a=mid:0"));
    bundle_only.replace(second, 9, "m=video 0");
    bundle_only.insert(bundle_only.find("a=mid:1\r\n") + 9, "a=bundle-only\r\n");
    auto with_bundle_only = make_answer(*parse_sdp(bundle_only), params);
    ASSERT_TRUE(with_bundle_only);
    EXPECT_EQ(with_bundle_only->media[1].port, 9);
    EXPECT_EQ(plan_media(*parse_sdp(bundle_only), engine, {}).size(), 2u);

    // Without a bundle only the first section we answer is taken.
    std::string unbundled = text;
    unbundled.replace(unbundled.find("a=group:BUNDLE 0 1 2 3\r\n"), 24, "");
    auto lone = make_answer(*parse_sdp(unbundled), params);
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->media[0].port, 9);
    EXPECT_EQ(lone->media[1].port, 0);
    EXPECT_EQ(lone->media[3].port, 0);
}

TEST(MediaNegotiation, TracksAreAddedBeforeTheOfferAndOnlyWithACodec) {
    base::async::Runtime runtime;
    MediaProcessors processors;
    MediaEngine engine = session_engine(processors);
    auto pc = *runtime.block_on(PeerConnection::create({}, {}, engine, processors));
    auto vp8 = *SampleTrack::create({"video/VP8", 90000, 0, "", {}}, "video", "x");
    EXPECT_FALSE(pc->add_track(vp8));
    auto h264 = *SampleTrack::create({"video/H264", 90000, 0, H264_FMTP, {}}, "video", "x");
    ASSERT_TRUE(pc->add_track(h264));
    EXPECT_FALSE(pc->add_track(h264));  // already on this connection
    ASSERT_TRUE(runtime.block_on(pc->set_remote_offer(WATCH_OFFER)));
    EXPECT_FALSE(pc->add_track(*SampleTrack::create({"video/H264", 90000, 0, H264_FMTP, {}}, "video", "y")));
    runtime.block_on(pc->close());
    // Closed: the sender's reads fail.
    std::vector<std::uint8_t> buffer(1500);
    EXPECT_FALSE(runtime.block_on(pc->senders()[0]->read_rtcp(buffer)));
}

}  // namespace
}  // namespace quill::rtc
