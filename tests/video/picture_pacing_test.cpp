// Picture level, pacing and link-rate hold: the level table and target sizes, the viewer's settings, key-frame
// limits, the link-rate hold and the automatic level, all on given instants.

#include "video/picture_pacing.hpp"
#include "video/video_switches.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quill::video {
namespace {

using namespace std::chrono_literals;

TEST(PictureLevel, TargetSizesNeverEnlargeAndKeepEvenSides) {
    struct Case {
        std::uint32_t w, h;
        unsigned level;
        PictureSize size;
    };
    const Case cases[] = {
        {1366, 768, 2, {1280, 718}},  // width first (719 high), then even
        {1280, 1024, 2, {900, 720}},  // height limits
        {1024, 768, 3, {1024, 768}},  // not enlarged
        {1920, 1080, 0, {640, 360}},  {3840, 2160, 9, {1920, 1080}},  // any level above 3 acts as 3
        {1023, 767, 3, {1022, 766}},  {1, 1, 2, {2, 2}},
        {0, 0, 0, {2, 2}},            {10000, 3, 1, {848, 2}},         // a sliver keeps 2 rows
        {3, 10000, 1, {2, 480}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_size(c.w, c.h, c.level), c.size) << c.w << "x" << c.h << " at " << c.level;
    }
    EXPECT_EQ(level_bitrate(3, 60), 10'000'000u);
    EXPECT_EQ(level_bitrate(0, 15), 600'000u);
    EXPECT_EQ(frame_interval(30, false), 33'333'333ns);
    EXPECT_EQ(frame_interval(30, true), 16'666'666ns);
}

TEST(PictureLevel, SettingsAndEncoderInfo) {
    PictureSettings settings;
    const std::pair<std::uint8_t, std::uint32_t> rates[] = {{15, 15}, {60, 60}, {25, 30}, {0, 30}, {30, 30}};
    for (const auto& [fps, chosen] : rates) {
        settings.fps = fps;
        EXPECT_EQ(chosen_fps(settings), chosen);
    }
    settings.level = 7;
    EXPECT_EQ(chosen_level(settings), 3);

    EncoderInfo info;
    update_encoder_info(info, 2, 30);  // the first build is published even with the initial values
    update_encoder_info(info, 2, 30);
    EXPECT_EQ((*info.settings().lock())->generation, 1u);
    update_encoder_info(info, 1, 30);
    const auto s = **info.settings().lock();
    EXPECT_EQ(s.generation, 2u);
    EXPECT_EQ(s.level, 1);
}

TEST(KeyframeRequests, AreCountedPerSessionWhileTheHardwareEncoderIsInUse) {
    const auto now = Clock::now();
    SOFTWARE_VIDEO.store(false);
    EXPECT_EQ(note_keyframe_request(71, now), 1u);
    EXPECT_EQ(note_keyframe_request(71, now), 2u);
    EXPECT_EQ(note_keyframe_request(72, now), 1u);
    SOFTWARE_VIDEO.store(true);
    EXPECT_EQ(note_keyframe_request(71, now), 0u);
    SOFTWARE_VIDEO.store(false);
    EXPECT_EQ(note_keyframe_request(71, now), 3u);
    forget_keyframe_requests(71);
    forget_keyframe_requests(72);
    EXPECT_EQ(note_keyframe_request(71, now), 1u);
    forget_keyframe_requests(71);
}

// The pacing rules, each case a short scenario on given instants.
TEST(PicturePacing, Rules) {
    const auto t0 = Clock::now();
    const auto at = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"key-frame requests every 0.5 s are granted at 0, 1, 3 and 7 s",
         [&] {
             KeyframeLimiter limiter;
             std::vector<double> granted;
             for (double s = 0; s <= 8; s += 0.5) {
                 if (allow_forced_keyframe(limiter, at(s))) {
                     granted.push_back(s);
                     limiter.awaiting_key_frame = false;  // each granted key frame goes out at once
                 }
             }
             EXPECT_EQ(granted, (std::vector<double>{0, 1, 3, 7}));
         }},
        {"nothing is granted within 4 s of a grant whose key frame has not gone out",
         [&] {
             KeyframeLimiter limiter;
             EXPECT_TRUE(allow_forced_keyframe(limiter, at(0)));
             for (double s : {1.0, 2.0, 3.0, 3.9}) EXPECT_FALSE(allow_forced_keyframe(limiter, at(s))) << s;
             EXPECT_TRUE(allow_forced_keyframe(limiter, at(4)));
         }},
        {"a request 3 s after the last one resets the spacing",
         [&] {
             KeyframeLimiter limiter;
             for (double s : {0.0, 1.0, 3.0}) {
                 EXPECT_TRUE(allow_forced_keyframe(limiter, at(s)));
                 limiter.awaiting_key_frame = false;
             }
             EXPECT_EQ(limiter.grants, 3u);
             EXPECT_TRUE(allow_forced_keyframe(limiter, at(6.5)));  // would need 4 s without the reset
             EXPECT_EQ(limiter.grants, 1u);
         }},
        {"a replaced frame asks for a key frame; a refused one waits and is tried before a later encode",
         [&] {
             KeyframeLimiter own;
             EXPECT_TRUE(note_replaced_frame(own, at(0)));
             EXPECT_FALSE(note_replaced_frame(own, at(0.5)));
             EXPECT_TRUE(own.wanted);
             EXPECT_FALSE(try_waiting_keyframe(own, at(3.9)));  // the granted key frame has not gone out
             own.awaiting_key_frame = false;                    // now it has
             EXPECT_TRUE(try_waiting_keyframe(own, at(3.9)));
             EXPECT_FALSE(own.wanted);
             EXPECT_FALSE(try_waiting_keyframe(own, at(9)));  // nothing waits
         }},
        {"the pacing gate: force, a pending picture after 8 ms, or the due time 2 ms away",
         [&] {
             PictureSettings settings;
             PacingState state = start_pacing(settings, at(0));
             state.last_encode_pass_start = at(1);
             state.next_due = at(1.033);
             EXPECT_TRUE(pacing_gate(state, true, false, at(1.001)));
             EXPECT_FALSE(pacing_gate(state, false, true, at(1.007)));
             EXPECT_TRUE(pacing_gate(state, false, true, at(1.008)));
             EXPECT_FALSE(pacing_gate(state, false, false, at(1.0305)));
             EXPECT_TRUE(pacing_gate(state, false, false, at(1.031)));
         }},
        {"without new pictures the last one is encoded again once a second",
         [&] {
             PictureSettings settings;
             PacingState state = start_pacing(settings, at(0));
             EXPECT_FALSE(keep_alive_ends_pass(state, false, false, at(0)));  // the start counts as 2 s idle
             note_encoded_pass(state, at(0), false, at(0));
             EXPECT_TRUE(keep_alive_ends_pass(state, false, false, at(0.5)));
             EXPECT_EQ(state.next_due, at(0.508));
             EXPECT_FALSE(keep_alive_ends_pass(state, true, false, at(0.5)));
             EXPECT_FALSE(keep_alive_ends_pass(state, false, false, at(1)));
         }},
        {"a new level from the viewer resets the automatic level and holds it 2 s",
         [&] {
             PictureSettings settings;
             PacingState state = start_pacing(settings, at(0));
             EXPECT_FALSE(apply_settings(state, settings, at(0)));
             settings.fps = 25;  // still 30
             EXPECT_FALSE(apply_settings(state, settings, at(0)));
             settings.fps = 60;
             EXPECT_TRUE(apply_settings(state, settings, at(0)));
             EXPECT_EQ(state.level_hold_until, at(0));
             state.effective_level = 1;
             settings.level = 3;
             EXPECT_TRUE(apply_settings(state, settings, at(1)));
             EXPECT_EQ(state.effective_level, 3);
             EXPECT_EQ(state.level_hold_until, at(3));
         }},
        {"three slow frames at level 2 bring level 1; 3 s without one bring level 2, never above the choice",
         [&] {
             PictureSettings settings;
             PacingState state = start_pacing(settings, at(0));
             EXPECT_FALSE(note_encoded_frame(state, true, at(0.1)));
             EXPECT_FALSE(note_encoded_frame(state, true, at(0.2)));
             EXPECT_TRUE(note_encoded_frame(state, true, at(0.3)));
             EXPECT_EQ(state.effective_level, 1);
             EXPECT_FALSE(note_encoded_frame(state, false, at(0.4)));  // good since 0.4
             EXPECT_FALSE(note_encoded_frame(state, false, at(3.3)));
             EXPECT_TRUE(note_encoded_frame(state, false, at(3.4)));
             EXPECT_EQ(state.effective_level, 2);
             for (double s = 3.5; s < 10; s += 0.5) EXPECT_FALSE(note_encoded_frame(state, false, at(s)));
             EXPECT_EQ(state.effective_level, 2);
         }},
        {"slow frames: back pressure, a held frame, or encoding past 1.5 frame intervals",
         [&] {
             PictureSettings settings;
             PacingState state = start_pacing(settings, at(0));
             EXPECT_FALSE(is_slow_frame(state, false, 49'999'999ns));  // 1.5 x 33,333,333 ns at 30
             EXPECT_TRUE(is_slow_frame(state, false, 50'000'000ns));
             EXPECT_TRUE(is_slow_frame(state, true, 1ms));
             state.chosen_fps = 60;  // 33 ms is the least interval counted
             EXPECT_FALSE(is_slow_frame(state, false, 49'500'000ns));
             EXPECT_TRUE(is_slow_frame(state, false, 49'500'001ns));
             state.chosen_fps = 15;
             EXPECT_FALSE(is_slow_frame(state, false, 99'999'999ns));
             EXPECT_TRUE(is_slow_frame(state, false, 1s));
             state.back_pressure_ended_pass = true;
             EXPECT_TRUE(is_slow_frame(state, false, 1ms));
             note_encoded_pass(state, at(0), false, at(0));
             EXPECT_FALSE(state.back_pressure_ended_pass);
         }},
        {"back pressure ends a pass unless a forced key frame must reach a consumer waiting on a delta",
         [&] {
             PictureSettings settings;
             PacingState state = start_pacing(settings, at(0));
             std::atomic<bool> force{false};
             EXPECT_FALSE(back_pressure_ends_pass(state, {false, false, false}, force));
             EXPECT_TRUE(back_pressure_ends_pass(state, {true, false, true}, force));
             EXPECT_TRUE(state.back_pressure_ended_pass);
             force = true;
             EXPECT_FALSE(back_pressure_ends_pass(state, {true, false, true}, force));
             EXPECT_TRUE(force.load());
             EXPECT_TRUE(back_pressure_ends_pass(state, {true, true, true}, force));
             EXPECT_FALSE(force.load());  // everyone already waits with a key frame
         }},
        {"a fresh report of 300 kbit/s under 2 Mbit/s of output holds the picture to 400 kbit/s after 1.5 s",
         [&] {
             LinkHold hold;
             const auto pump = [&](double s) { note_sent_access_unit(hold, 25'000, false, at(s)); };
             for (double s = 0; s < 1; s += 0.1) pump(s);  // 250 kB in the last second: 2 Mbit/s
             quill::test::CapturedLines captured;
             for (double s = 1.0; s < 2.5; s += 0.1) {
                 pump(s);
                 EXPECT_EQ(update_link_hold(hold, 300'000, 3'500'000, false, at(s)), HoldStep::go_on);
             }
             EXPECT_FALSE(hold.holding);
             pump(2.5);
             update_link_hold(hold, 300'000, 3'500'000, false, at(2.5));
             EXPECT_TRUE(hold.holding);
             EXPECT_EQ(hold.hold_rate, 400'000u);
             // Delta frames are spaced by their size at the held rate; key frames neither wait nor move it.
             note_sent_access_unit(hold, 5'000, false, at(2.5));
             EXPECT_EQ(hold.next_send, at(2.6));
             EXPECT_EQ(update_link_hold(hold, 300'000, 3'500'000, false, at(2.55)), HoldStep::wait);
             EXPECT_EQ(update_link_hold(hold, 300'000, 3'500'000, true, at(2.55)), HoldStep::go_on);
             note_sent_access_unit(hold, 50'000, true, at(2.55));
             EXPECT_EQ(hold.next_send, at(2.6));
             // No fresh report: the hold ends.
             EXPECT_EQ(update_link_hold(hold, std::nullopt, 3'500'000, false, at(2.56)), HoldStep::go_on);
             EXPECT_FALSE(hold.holding);
             const std::string log = captured.err();
             // 11 frames of 25 kB lie within the last second, both ends counted.
             EXPECT_NE(log.find("Quillrest link: the viewer's link takes 300 kbit/s and 2200 kbit/s is going out. "
                                "Holding the picture to 400 kbit/s.\n"),
                       std::string::npos)
                 << log;
             EXPECT_NE(log.find("Quillrest link: the viewer's link keeps up again. Sending at the full rate.\n"),
                       std::string::npos);
         }},
        {"no hold while the viewer's rate keeps growing by more than 4 % a second",
         [&] {
             LinkHold hold;
             double rate = 1'000'000;
             for (double s = 0; s < 6; s += 0.1) {
                 note_sent_access_unit(hold, 100'000, false, at(s));  // 8 Mbit/s out
                 update_link_hold(hold, static_cast<std::uint32_t>(rate), 20'000'000, false, at(s));
                 rate *= 1.01;  // about 10 % a second
             }
             EXPECT_FALSE(hold.holding);
         }},
        {"a hold rises by at most 10 % a second and ends once it reaches the full rate",
         [&] {
             LinkHold hold;
             hold.holding = true;
             hold.hold_rate = 1'000'000;
             hold.last_update = at(0);
             note_sent_access_unit(hold, 100'000, false, at(0));
             quill::test::CapturedLines captured;
             update_link_hold(hold, 10'000'000, 3'500'000, false, at(0.5));
             EXPECT_EQ(hold.hold_rate, 1'050'000u);
             update_link_hold(hold, 10'000'000, 3'500'000, false, at(3));
             EXPECT_EQ(hold.hold_rate, 1'155'000u);  // one second's rise at most
             update_link_hold(hold, 500'000, 3'500'000, false, at(3.1));
             EXPECT_EQ(hold.hold_rate, 450'000u);  // falls at once
             hold.hold_rate = 3'400'000;
             update_link_hold(hold, 10'000'000, 3'500'000, false, at(4.1));
             EXPECT_FALSE(hold.holding);
             captured.err();
         }},
        {"the lowest fresh report of all viewers counts; stale, zero and forgotten ones do not",
         [&] {
             const auto now = Clock::now() + 10s;
             note_link_rate(901, 2'000'000, now - 1s);
             note_link_rate(902, 800'000, now - 3500ms);
             note_link_rate(903, 0, now);
             EXPECT_EQ(lowest_fresh_link_rate(now), 2'000'000u);
             note_link_rate(902, 700'000, now - 3000ms);  // updated in place: exactly 3 s old is fresh
             EXPECT_EQ(lowest_fresh_link_rate(now), 700'000u);
             forget_link_rate(902);
             EXPECT_EQ(lowest_fresh_link_rate(now), 2'000'000u);
             forget_link_rate(901);
             forget_link_rate(903);
             EXPECT_EQ(lowest_fresh_link_rate(now), std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

}  // namespace
}  // namespace quill::video
