#include "peer/signalling.hpp"

#include <gtest/gtest.h>

namespace quill::peer {
namespace {

struct ReadCase {
    const char* text;
    bool read;
    const char* type = "";
    bool offer = false;
    bool candidate = false;
};

TEST(ClientMessage, ReadsOrRefusesEachShape) {
    const ReadCase cases[] = {
        {R"({"type":"webrtc_offer","offer":{"sdp":"v=0"}})", true, "webrtc_offer", true, false},
        {R"({"type":"webrtc_offer","offer":{"sdp":"v=0"},"extra":[{"a":1},{"b":[2]}]})", true, "webrtc_offer", true},
        {R"({"type":"webrtc_offer","offer":null})", true, "webrtc_offer", false},
        {R"({"type":"webrtc_offer"})", true, "webrtc_offer", false},
        {R"({"type":"WEBRTC_OFFER","offer":{"sdp":"v=0"}})", true, "WEBRTC_OFFER", true},
        {R"({"type":"webrtc_ice_candidate","candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host"}})",
         true, "webrtc_ice_candidate", false, true},
        {R"(["webrtc_offer",{"sdp":"v=0"},null])", true, "webrtc_offer", true},
        {R"({"type":"webrtc_offer","offer":["v=0"]})", true, "webrtc_offer", true},
        {"{\"type\":\"x\"} \t\r\n", true, "x"},
        // refused
        {R"(["webrtc_offer",{"sdp":"v=0"}])", false},
        {R"({"type":"webrtc_offer","type":"webrtc_offer"})", false},
        {R"({"type":"webrtc_offer"}x)", false},
        {R"({"type":"a"}{"type":"b"})", false},
        {R"({"offer":{"sdp":"v=0"}})", false},
        {R"({"type":1})", false},
        {R"({"type":"webrtc_offer","offer":"v=0"})", false},
        {R"({"type":"webrtc_offer","offer":{}})", false},
        {R"({"type":"c","candidate":{"candidate":"x","sdpMLineIndex":70000}})", false},
        {R"({"type":"c","candidate":{"candidate":"x","sdpMLineIndex":-1}})", false},
        {R"({"type":"c","candidate":{"candidate":"x","sdpMLineIndex":0.5}})", false},
        {R"({"type":"c","candidate":{"candidate":"x","sdpMid":3}})", false},
        {R"({"type":"c","candidate":{"candidate":"x","usernameFragment":false}})", false},
        {R"({"type":"c","candidate":{"candidate":"x","candidate":"y"}})", false},
        {"", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto message = parse_client_message(c.text);
        ASSERT_EQ(message.has_value(), c.read);
        if (!c.read) continue;
        EXPECT_EQ(message->type, c.type);
        EXPECT_EQ(message->offer.has_value(), c.offer);
        EXPECT_EQ(message->candidate.has_value(), c.candidate);
    }
}

TEST(ClientMessage, CandidateFieldsAreReadAndMissingOnesAreNone) {
    auto full = parse_client_message(
        R"({"type":"webrtc_ice_candidate","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"u"}})");
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->candidate);
    EXPECT_EQ(full->candidate->candidate, "c");
    EXPECT_EQ(full->candidate->sdp_mid, "0");
    EXPECT_EQ(full->candidate->sdp_mline_index, 65535);
    EXPECT_EQ(full->candidate->username_fragment, "u");

    auto bare = parse_client_message(R"({"type":"webrtc_ice_candidate","candidate":{"candidate":"c","sdpMid":null}})");
    ASSERT_TRUE(bare);
    ASSERT_TRUE(bare->candidate);
    EXPECT_FALSE(bare->candidate->sdp_mid);
    EXPECT_FALSE(bare->candidate->sdp_mline_index);
    EXPECT_FALSE(bare->candidate->username_fragment);
}

TEST(OutboundTexts, SortedKeysNoWhiteSpaceAndEscapedLineEnds) {
    EXPECT_EQ(answer_text("v=0\r\n"),
              R"({"answer":{"sdp":"v=0\r\n","type":"answer"},"from":"quill","type":"webrtc_answer"})");
    EXPECT_EQ(candidate_text("candidate:1 1 udp 2 10.0.0.2 9 typ host", "0", 0),
              R"({"candidate":{"candidate":"candidate:1 1 udp 2 10.0.0.2 9 typ host","sdpMLineIndex":0,"sdpMid":"0"},)"
              R"("from":"quill","type":"webrtc_ice_candidate"})");
    // A text that is not UTF-8 still goes out, never throws.
    EXPECT_FALSE(candidate_text("candidate:\xff", "0", 1).empty());
}

}  // namespace
}  // namespace quill::peer
