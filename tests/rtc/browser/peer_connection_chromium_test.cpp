// Headless Chromium as the viewer: it offers with a data channel, our peer connection answers, candidates trickle
// both ways through the test (the signalling server is the Chromium peer's page server), and the channel carries
// text and binary both ways, a 20 MiB burst each way, and closes from either side. A message past our
// max-message-size closes its channel and nothing else. A fingerprint that does not match the certificate is
// refused.

#include "viewer_session.hpp"

#include "support/numbered_burst.hpp"
#include "support/captured_lines.hpp"

#include <atomic>
#include <iostream>

namespace quill::rtc {
namespace {

using namespace browser_test;

constexpr std::size_t BURST_COUNT = 320;
constexpr std::size_t BURST_SIZE = 64 * 1024;  // 320 x 64 KiB = 20 MiB

TEST(PeerConnectionChromium, TextAndBinaryRoundTrips) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect());
    EXPECT_EQ(s.channel().label(), "chat");
    EXPECT_EQ(s.channel().protocol(), "quill-test");
    EXPECT_TRUE(s.channel().ordered());
    EXPECT_EQ(s.channel().id() % 2, 1);  // the viewer is the DTLS server: odd stream ids

    // Text, echoed back.
    s.peer().command(Json{{"type", "send-text"}, {"text", "hello ✓ from the viewer"}}.dump());
    auto text = s.next_message();
    EXPECT_TRUE(text.is_text);
    EXPECT_EQ(text.text(), "hello ✓ from the viewer");
    ASSERT_TRUE(s.runtime().block_on(s.channel().send_text(std::string(text.text()))));
    auto echoed = s.peer().wait_for_report("message", 0, in(10s));
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(Json::parse(*echoed).value("kind", ""), "text");
    EXPECT_EQ(Json::parse(*echoed).value("text", ""), "hello ✓ from the viewer");

    // Binary that is not UTF-8, echoed back as binary.
    const std::vector<std::uint8_t> raw{0xFF, 0x00, 0x01, 0xC3, 0x28, 0x80};
    s.peer().command(Json{{"type", "send-binary"}, {"b64", b64(raw)}}.dump());
    auto binary = s.next_message();
    EXPECT_FALSE(binary.is_text);
    EXPECT_EQ(binary.data, raw);
    ASSERT_TRUE(s.runtime().block_on(s.channel().send_binary(binary.data)));
    auto echoed_binary = s.peer().wait_for_report("message", 1, in(10s));
    ASSERT_TRUE(echoed_binary) << echoed_binary.error().message();
    EXPECT_EQ(Json::parse(*echoed_binary).value("kind", ""), "binary");
    EXPECT_EQ(Json::parse(*echoed_binary).value("b64", ""), b64(raw));

    // Binary that is valid UTF-8 reaches us as text.
    const std::string utf8 = "grüße";
    s.peer().command(
        Json{{"type", "send-binary"}, {"b64", b64(base::bytes_of(utf8))}}.dump());
    auto as_text = s.next_message();
    EXPECT_TRUE(as_text.is_text);
    EXPECT_EQ(as_text.text(), utf8);

    // Empty messages both ways.
    s.peer().command(Json{{"type", "send-text"}, {"text", ""}}.dump());
    auto empty = s.next_message();
    EXPECT_TRUE(empty.is_text);
    EXPECT_TRUE(empty.data.empty());
    ASSERT_TRUE(s.runtime().block_on(s.channel().send_text("")));
    auto empty_back = s.peer().wait_for_report("message", 2, in(10s));
    ASSERT_TRUE(empty_back);
    EXPECT_EQ(Json::parse(*empty_back).value("text", "?"), "");

    EXPECT_EQ(s.pc().connection_state(), PeerConnectionState::Connected);
    auto keys = s.pc().srtp_keys();
    std::cout << "SRTP profile agreed with Chromium: "
              << (keys ? srtp_profile_name(keys->profile) : std::string_view("none")) << "\n";
}

TEST(PeerConnectionChromium, TwentyMebibyteBurstsArriveWholeAndInOrder) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect());

    // Ours to the viewer: every send waits for room in the association's buffer.
    s.peer().command(Json{{"type", "expect-burst"}, {"count", BURST_COUNT}, {"size", BURST_SIZE}}.dump());
    ASSERT_TRUE(s.peer().wait_for_report("burst-ready", 0, in(10s)));
    const auto began = std::chrono::steady_clock::now();
    auto sent = s.runtime().block_on(quill::test::send_numbered_burst(s.channel_ptr(), BURST_COUNT, BURST_SIZE));
    ASSERT_TRUE(sent) << sent.error().message();
    auto received = s.peer().wait_for_report("burst-received", 0, in(60s));
    ASSERT_TRUE(received) << received.error().message();
    const auto out_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    auto r = Json::parse(*received);
    EXPECT_TRUE(r.value("ok", false)) << *received;
    EXPECT_EQ(r.value("bytes", 0ull), BURST_COUNT * BURST_SIZE);
    EXPECT_EQ(r.value("count", 0ull), BURST_COUNT);

    // The viewer's to ours.
    const auto began_in = std::chrono::steady_clock::now();
    s.peer().command(Json{{"type", "send-burst"}, {"count", BURST_COUNT}, {"size", BURST_SIZE}}.dump());
    std::size_t bytes = 0;
    for (std::uint32_t i = 0; i < BURST_COUNT; ++i) {
        auto m = s.next_message(30s);
        ASSERT_EQ(m.data.size(), BURST_SIZE) << "message " << i;
        const std::uint32_t index = (std::uint32_t{m.data[0]} << 24) | (std::uint32_t{m.data[1]} << 16) |
                                    (std::uint32_t{m.data[2]} << 8) | m.data[3];
        ASSERT_EQ(index, i) << "out of order";
        for (std::size_t j = 4; j < m.data.size(); j += 997) {
            ASSERT_EQ(m.data[j], static_cast<std::uint8_t>(i + j)) << "message " << i << " byte " << j;
        }
        bytes += m.data.size();
    }
    const auto in_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_in).count();
    EXPECT_EQ(bytes, BURST_COUNT * BURST_SIZE);
    std::cout << "20 MiB to Chromium: " << out_ms << " ms (" << (20.0 * 1000 / std::max<long long>(out_ms, 1))
              << " MiB/s); from Chromium: " << in_ms << " ms (" << (20.0 * 1000 / std::max<long long>(in_ms, 1))
              << " MiB/s)\n";
}

TEST(PeerConnectionChromium, AMessagePastOurLimitClosesItsChannelOnly) {
    Session s;
    // A viewer that ignores our a=max-message-size of 262144 and sends 300 KB on a second channel.
    ASSERT_NO_FATAL_FAILURE(s.connect({.viewer_max_message_size = 1024 * 1024}));
    s.peer().command(Json{{"type", "open-channel"}, {"label", "bulk"}}.dump());
    auto bulk = s.next_channel();
    ASSERT_TRUE(bulk) << "the second channel never reached us";
    EXPECT_EQ(bulk->label(), "bulk");
    auto bulk_closed = std::make_shared<async::CloseSignal>();
    auto bulk_messages = std::make_shared<std::atomic<int>>(0);
    bulk->on_message([bulk_messages](DataChannelMessage) { ++*bulk_messages; });
    bulk->on_close([bulk_closed] { bulk_closed->close(); });
    ASSERT_TRUE(s.peer().wait_for_report("channel-open", 1, in(10s)));

    quill::test::CapturedLines captured;
    s.peer().command(Json{{"type", "send-size"}, {"label", "bulk"}, {"size", 300 * 1024}}.dump());
    s.peer().command(Json{{"type", "send-text"}, {"text", "still here"}}.dump());
    const bool closed = s.wait(*bulk_closed, 10s);
    auto after = s.next_message();
    const std::string log = captured.err();
    EXPECT_TRUE(closed) << "the channel that carried 300 KB is still open";
    EXPECT_EQ(after.text(), "still here");
    EXPECT_EQ(*bulk_messages, 0);
    EXPECT_NE(log.find("longer than our max-message-size of 262144 bytes"), std::string::npos) << log;
    auto viewer_saw = s.peer().wait_for_report("channel-close", 0, in(10s));
    ASSERT_TRUE(viewer_saw) << viewer_saw.error().message();
    EXPECT_EQ(Json::parse(*viewer_saw).value("label", ""), "bulk");

    // The first channel and the connection go on, both ways.
    ASSERT_TRUE(s.runtime().block_on(s.channel().send_text("and here")));
    auto echoed = s.peer().wait_for_report("message", 0, in(10s));
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(Json::parse(*echoed).value("text", ""), "and here");
    EXPECT_EQ(s.channel().state(), DataChannelState::Open);
    EXPECT_EQ(s.pc().connection_state(), PeerConnectionState::Connected);
}

TEST(PeerConnectionChromium, ViewerClosesChannelThenConnection) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect());
    s.peer().command(Json{{"type", "close-channel"}}.dump());
    EXPECT_TRUE(s.wait(s.channel_closed(), 10s)) << "our channel never closed";
    EXPECT_EQ(s.channel().state(), DataChannelState::Closed);
    EXPECT_TRUE(s.peer().wait_for_report("channel-close", 0, in(10s)));
    EXPECT_EQ(s.pc().connection_state(), PeerConnectionState::Connected);  // the connection outlives the channel

    s.peer().command(Json{{"type", "close-connection"}}.dump());
    EXPECT_TRUE(s.wait(s.pc_closed(), 15s)) << "state " << peer_connection_state_name(s.pc().connection_state());
}

TEST(PeerConnectionChromium, WeCloseTheChannelThenTheConnection) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect());
    s.runtime().block_on(s.channel().close());
    EXPECT_TRUE(s.peer().wait_for_report("channel-close", 0, in(10s)));
    EXPECT_TRUE(s.wait(s.channel_closed(), 10s));
    s.runtime().block_on(s.pc().close());
    EXPECT_EQ(s.pc().connection_state(), PeerConnectionState::Closed);
    // The state handler hears of it on the connection's strand, after the close has returned.
    EXPECT_TRUE(s.wait(s.pc_closed(), 10s));
    auto states = s.states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), PeerConnectionState::Closed);
}

TEST(PeerConnectionChromium, OurCloseReachesTheViewer) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect());
    s.runtime().block_on(s.pc().close());
    EXPECT_TRUE(s.peer().wait_for_report("channel-close", 0, in(15s)));
    EXPECT_TRUE(s.wait(s.channel_closed(), 5s));
    EXPECT_EQ(s.pc().connection_state(), PeerConnectionState::Closed);
}

TEST(PeerConnectionChromium, WrongFingerprintInTheOfferIsRefused) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start({.corrupt_offer_fingerprint = true}));
    EXPECT_TRUE(s.wait(s.pc_failed(), 30s)) << "state " << peer_connection_state_name(s.pc().connection_state());
    EXPECT_NE(s.pc().failure().find("matches no fingerprint"), std::string::npos) << s.pc().failure();
    auto connected = s.runtime().block_on(s.pc().wait_connected(100ms));
    EXPECT_FALSE(connected && *connected);
    EXPECT_TRUE(s.peer().reports_of("channel-open").empty());
}

TEST(PeerConnectionChromium, ChromiumRefusesAWrongFingerprintForOurs) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start({.corrupt_answer_fingerprint = true}));
    EXPECT_TRUE(s.peer().wait_for_connection_state("failed", in(30s)));
    EXPECT_TRUE(s.wait(s.pc_failed(), 30s)) << "state " << peer_connection_state_name(s.pc().connection_state());
    EXPECT_TRUE(s.peer().reports_of("channel-open").empty());
}

}  // namespace
}  // namespace quill::rtc
