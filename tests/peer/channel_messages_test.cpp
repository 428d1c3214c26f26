// The viewer's data-channel texts: each kind's rules, the fixed order of the kinds and their size limits, and
// texts of a wrong shape ending where they should (nowhere, or at the input intake).

#include "peer/channel_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quill::peer {
namespace {

using Kind = ChannelText::Kind;

TEST(ChannelMessages, PingRepliesWriteTheNumberInPlainDecimal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"t":"ping","n":7})", R"({"t":"pong","n":7})"},
        {R"({"t":"ping"})", R"({"t":"pong","n":0})"},
        {R"({"t":"ping","n":2.5})", R"({"t":"pong","n":2.5})"},
        {R"({"t":"ping","n":-3})", R"({"t":"pong","n":-3})"},
        {R"({"t":"ping","n":"7"})", R"({"t":"pong","n":0})"},
        {R"({"t":"ping","n":1e21})", R"({"t":"pong","n":1000000000000000000000})"},
        {R"({"t":"ping","n":-0.0})", R"({"t":"pong","n":-0})"},
        {R"({"t":"ping","n":0.1})", R"({"t":"pong","n":0.1})"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(ping_reply(in).value_or("none"), out) << in;
    }
    EXPECT_FALSE(ping_reply(R"({"t":"ping"} x)"));
    EXPECT_FALSE(ping_reply(R"({"t":"Ping"})"));
    EXPECT_TRUE(ping_reply("{\"t\":\"ping\"} \t\r\n"));
}

TEST(ChannelMessages, QualityAudioAndControlFollowTheirRules) {
    auto q = parse_quality_message(R"({"t":"q","n":3,"fps":60})");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->level, 3);
    EXPECT_EQ(q->fps, 60u);
    EXPECT_EQ(parse_quality_message(R"({"t":"q","n":2})")->fps, 30u);
    EXPECT_EQ(parse_quality_message(R"({"t":"q","n":1,"fps":24})")->fps, 30u);
    EXPECT_EQ(parse_quality_message(R"({"t":"q","n":0,"fps":15})")->fps, 15u);
    for (const char* not_q : {R"({"t":"q","n":4})", R"({"t":"q","n":1.0})", R"({"t":"q","n":-1})", R"({"t":"q"})",
                              R"({"t":"q","n":"1"})"}) {
        EXPECT_FALSE(parse_quality_message(not_q)) << not_q;
    }
    EXPECT_EQ(parse_audio_message(R"({"t":"aud","on":false})"), AudioSwitch::off);
    EXPECT_EQ(parse_audio_message(R"({"t":"aud","on":true})"), AudioSwitch::on);
    EXPECT_EQ(parse_audio_message(R"({"t":"aud","on":"yes"})"), AudioSwitch::none);

    using R = SurfaceRequest;
    const std::vector<std::pair<std::string, std::optional<R>>> controls = {
        {R"({"t":"focus","slot":2})", R{R::Kind::focus, 2, 0, 0}},
        {R"({"t":"focus","slot":258})", R{R::Kind::focus, 2, 0, 0}},
        {R"({"t":"focus","slot":-1})", R{R::Kind::focus, 0, 0, 0}},
        {R"({"t":"surface","kind":"mon","n":1})", R{R::Kind::monitor, 1, 1, 0}},
        {R"({"t":"surface","kind":"mon","n":1.5})", R{R::Kind::monitor, 1, 0, 0}},
        {R"({"t":"surface","kind":"off"})", R{R::Kind::off, 1, 0, 0}},
        {R"({"t":"surface","kind":"off","slot":2})", R{R::Kind::off, 2, 0, 0}},
        {R"({"t":"surface","kind":"win","id":-5})", R{R::Kind::window, 1, 0, -5}},
        {R"({"t":"surface","kind":"win","id":9223372036854775808})", R{R::Kind::window, 1, 0, 0}},
        {R"({"t":"surface","kind":"win","id":"5"})", R{R::Kind::window, 1, 0, 0}},
        {R"({"t":"surface","kind":"tab"})", std::nullopt},
        {R"({"t":"surface"})", std::nullopt},
    };
    for (const auto& [in, out] : controls) EXPECT_EQ(read_control_message(in), out) << in;
}

TEST(ChannelMessages, ClipAndFilesRequestsAreReadStrictly) {
    EXPECT_FALSE(parse_clip_message(R"({"t":"clip","dir":"get"})")->write);
    EXPECT_FALSE(parse_clip_message(R"({"t":"clip","dir":"GET"})"));
    EXPECT_FALSE(parse_clip_message(R"({"t":"clip","dir":"put","s":""})"));
    std::string smileys;
    for (int i = 0; i < 8000; ++i) smileys += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(parse_clip_message(R"({"t":"clip","dir":"put","s":")" + smileys + "\"}"));
    EXPECT_TRUE(parse_clip_message(R"({"t":"clip","dir":"put","s":")" + std::string(8000, 'a') + "\"}"));
    EXPECT_FALSE(parse_clip_message(R"({"t":"clip","dir":"put","s":")" + std::string(8001, 'a') + "\"}"));

    const std::vector<std::tuple<std::string, std::uint64_t, std::string>> files = {
        {R"({"t":"dir"})", 0, ""},
        {R"({"t":"get","id":-1,"path":"C:\\x"})", 0, "C:\\x"},
        {R"({"t":"open","id":1.5,"path":5})", 0, ""},
        {R"({"t":"dir","id":18446744073709551615,"path":"this-pc"})", 18446744073709551615ull, "this-pc"},
    };
    for (const auto& [in, id, path] : files) {
        auto request = read_files_request(in);
        ASSERT_TRUE(request) << in;
        EXPECT_EQ(request->id, id) << in;
        EXPECT_EQ(request->path, path) << in;
    }
    EXPECT_FALSE(read_files_request(R"({"t":"list"})"));
    EXPECT_FALSE(read_files_request(R"(["dir"])"));
}

TEST(ChannelMessages, TheOrderAndLimitsDecideWhereATextEnds) {
    auto padded = [](std::string head, std::size_t size) {
        // Spaces inside the object, before its closing brace.
        head.pop_back();
        head += std::string(size - head.size() - 1, ' ');
        return head + "}";
    };
    const std::vector<std::pair<std::string, Kind>> cases = {
        {padded(R"({"t":"ping"})", 65'536), Kind::ping},
        {padded(R"({"t":"ping"})", 65'537), Kind::ignored},
        {padded(R"({"t":"kf"})", 3'000), Kind::ignored},
        {padded(R"({"t":"kf"})", 2'048), Kind::keyframe},
        {padded(R"({"t":"dir"})", 3'000), Kind::files},
        {padded(R"({"t":"clip","dir":"get"})", 3'000), Kind::clip},
        {padded(R"({"t":"move","x":0.5,"y":0.5})", 2'049), Kind::ignored},
        {R"({"t":"q","n":4})", Kind::input},
        {R"({"t":"aud","on":"yes"})", Kind::input},
        {R"({"t":"surface","kind":"tab"})", Kind::input},
        {R"({"t":"mon"})", Kind::mon},
        {R"({"t":"loss"})", Kind::loss},
        {R"({"t":"aud","on":false})", Kind::audio},
        {R"({"t":"focus"})", Kind::control},
        {"not json", Kind::input},
        {"", Kind::input},
        {"\xff\xfe", Kind::ignored},
        {R"({"t":"move","x":0.1,"y":0.2})", Kind::input},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(classify_channel_text(text).kind, kind) << text.substr(0, 40) << " (" << text.size() << ")";
    }
    EXPECT_EQ(classify_channel_text(R"({"t":"aud","on":true})").audio_on, true);
}

}  // namespace
}  // namespace quill::peer
