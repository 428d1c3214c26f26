// The encoder of a picture stream on the simulated hardware: the candidate loop, both sample models and both
// event models of the transform, and the checks that replace a failing hardware encoder by OpenH264.

#include "openh264_copy.hpp"

#include "video/h264_encoder.hpp"
#include "video/video_switches.hpp"

#include "platform/sim/encoder_world.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using platform::sim::encoder_world;
using platform::sim::SimTransform;
using platform::sim::TransformFault;
using testing_support::OpenH264Folder;
using Clock = std::chrono::steady_clock;

// A desktop that changes every picture: a drifting blue-grey gradient and a bright square moving over it.
class MovingPicture {
public:
    MovingPicture(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), bgra_(std::size_t{w} * h * 4) {}
    const std::vector<std::uint8_t>& next() {
        const std::uint32_t sx = (frame_ * 7) % (w_ - 32), sy = (frame_ * 5) % (h_ - 32);
        for (std::uint32_t r = 0; r < h_; ++r)
            for (std::uint32_t c = 0; c < w_; ++c) {
                std::uint8_t* px = &bgra_[(std::size_t{r} * w_ + c) * 4];
                const bool square = c >= sx && c < sx + 32 && r >= sy && r < sy + 32;
                const auto shade = static_cast<std::uint8_t>((c + r + frame_ * 4) & 0x7f);
                px[0] = square ? 255 : static_cast<std::uint8_t>(128 + shade);
                px[1] = square ? 255 : shade;
                px[2] = square ? 255 : static_cast<std::uint8_t>(shade / 2);
                px[3] = 255;
            }
        ++frame_;
        return bgra_;
    }

private:
    std::uint32_t w_, h_, frame_ = 0;
    std::vector<std::uint8_t> bgra_;
};

class HardwareEncoder : public ::testing::Test {
protected:
    void SetUp() override {
        platform::sim::reset_encoder_world();
        reset_encoder_counters();
    }
    void TearDown() override {
        platform::sim::reset_encoder_world();
        reset_encoder_counters();
    }

    std::unique_ptr<H264Encoder> make(const std::vector<SimTransform>& candidates, std::uint32_t w = 320,
                                      std::uint32_t h = 240) {
        encoder_world().candidates = candidates;
        auto encoder = create_h264_encoder("main", w, h, 30, 1000000);
        EXPECT_TRUE(encoder) << encoder.error().message();
        return encoder ? std::move(*encoder) : nullptr;
    }

    OpenH264Folder folder_;
    const Clock::time_point t0_ = Clock::now();
};

TEST_F(HardwareEncoder, TheFirstCandidateThatTakesEverySettingIsUsed) {
    quill::test::CapturedLines captured;
    SimTransform refuses_activation{.name = "First", .refuse_activation = true};
    SimTransform refuses_types{.name = "Second", .refuse_types = true};
    SimTransform good{.name = ""};
    auto encoder = make({refuses_activation, refuses_types, good});
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->name, "Hardware H.264");
    EXPECT_NE(captured.out().find("H.264 encoder: Hardware H.264\n"), std::string::npos);
    EXPECT_EQ(encoder_world().activated, (std::vector<std::string>{"Second", ""}));
    // Rows 1 to 4 before the types, then all twelve rows.
    ASSERT_EQ(encoder_world().settings.size(), 16u);
    EXPECT_EQ(encoder_world().settings[0].first, platform::CodecSetting::scenario_info);
    EXPECT_EQ(encoder_world().settings[4].first, platform::CodecSetting::scenario_info);
    EXPECT_EQ(encoder_world().settings[15].first, platform::CodecSetting::max_ref_frames);
    EXPECT_EQ(encoder_world().output_type.avg_bitrate, 1000000u);
}

TEST_F(HardwareEncoder, WithoutAUsableCandidateOpenH264TakesOverAndSaysWhy) {
    struct Case {
        std::vector<SimTransform> candidates;
        bool media_foundation_fails;
        std::string why;
    };
    const Case cases[] = {
        {{}, false, "no hardware H.264 encoder"},
        {{{.name = "A", .refuse_activation = true}, {.name = "B", .refuse_types = true}}, false,
         "B: 0xC00D36B4 (the type is not supported)"},
        {{{.name = "A"}}, true, "0x80010106 (cannot change thread mode)"},
    };
    for (const auto& c : cases) {
        encoder_world().media_foundation_fails = c.media_foundation_fails;
        quill::test::CapturedLines captured;
        auto encoder = make(c.candidates);
        const std::string out = captured.out();
        const std::string err = captured.err();
        ASSERT_TRUE(encoder);
        EXPECT_EQ(encoder->name, "OpenH264");
        EXPECT_NE(err.find("Quill hardware encoder unavailable: " + c.why + "\n"), std::string::npos) << err;
        EXPECT_NE(out.find("H.264 encoder: OpenH264 (no hardware encoder available)"), std::string::npos);
    }
}

TEST_F(HardwareEncoder, SoftwareVideoOnSkipsTheHardware) {
    SOFTWARE_VIDEO.store(true);
    quill::test::CapturedLines captured;
    auto encoder = make({{.name = "A"}});
    EXPECT_NE(captured.out().find("H.264 encoder: OpenH264 (software video is on)"),
              std::string::npos);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->name, "OpenH264");
    EXPECT_TRUE(encoder_world().activated.empty());
    MovingPicture source(320, 240);
    const auto& picture = source.next();
    auto packet = encode_picture(*encoder, picture.data(), picture.size(), 320, 240, false, false);
    ASSERT_TRUE(packet) << packet.error().message();
    EXPECT_TRUE(has_idr_unit(*packet));
}

// Every model of transform gives a stream that a decoder reads picture by picture, with no failed check.
TEST_F(HardwareEncoder, EachTransformModelGivesDecodablePictures) {
    struct Case {
        const char* what;
        SimTransform transform;
        std::size_t input_size;
    };
    const Case cases[] = {
        {"synchronous", {.name = "sync"}, 320 * 240 * 3 / 2},
        {"asynchronous", {.name = "async", .asynchronous = true}, 320 * 240 * 3 / 2},
        {"provides its samples", {.name = "own", .provides_samples = true}, 320 * 240 * 3 / 2},
        {"asynchronous, provides its samples", {.name = "own", .asynchronous = true, .provides_samples = true},
         320 * 240 * 3 / 2},
        {"length-prefixed output", {.name = "avcc", .length_prefixed = true}, 320 * 240 * 3 / 2},
        {"a wider stride", {.name = "stride", .input_stride = 512}, 512 * 240 * 3 / 2},
        {"a stride past four widths", {.name = "stride", .input_stride = 1400}, 320 * 240 * 3 / 2},
    };
    auto api = openh264_ready();
    ASSERT_TRUE(api) << api.error().message();
    for (const auto& c : cases) {
        SetUp();
        auto encoder = make({c.transform});
        ASSERT_TRUE(encoder);
        ASSERT_TRUE(encoder->hardware) << c.what;
        auto decoder = OpenH264Decoder::open(*api);
        ASSERT_TRUE(decoder);
        MovingPicture source(320, 240);
        for (int n = 0; n < 10; ++n) {
            const auto& picture = source.next();
            auto packet = encode_picture(*encoder, picture.data(), picture.size(), 320, 240, n == 6, false,
                                         t0_ + n * 33ms);
            ASSERT_TRUE(packet) << c.what << " " << n << ": " << packet.error().message();
            EXPECT_TRUE(starts_with_start_code(*packet)) << c.what;
            auto decoded = (*decoder)->decode(*packet);
            ASSERT_TRUE(decoded) << c.what << " " << n;
            EXPECT_TRUE(decoded->has_value()) << c.what << " " << n;
        }
        EXPECT_EQ(encoder->name, c.transform.name.empty() ? "Hardware H.264" : c.transform.name) << c.what;
        EXPECT_FALSE(SOFTWARE_VIDEO.load()) << c.what << ": " << video_notice();
        EXPECT_EQ(encoder_world().input_sizes.front(), c.input_size) << c.what;
    }
}

TEST_F(HardwareEncoder, AnAsynchronousTransformAskingTwiceGetsThePictureAgain) {
    auto encoder = make({{.name = "mute", .asynchronous = true, .never_outputs = true}});
    ASSERT_TRUE(encoder && encoder->hardware);
    Bytes nv12(320 * 240 * 3 / 2, 100);
    auto packet = mf_encode_sample(*encoder->hardware, nv12);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().message(), "hardware encoder produced no picture (submits=true, again=true, events=[601, 601])");
    EXPECT_EQ(encoder_world().input_sizes.size(), 2u);
}

// A hardware encoder that goes wrong after a good start is found out and replaced by OpenH264 on the third
// failed picture, which is then encoded by OpenH264.
TEST_F(HardwareEncoder, AFaultAfterAGoodStartSwitchesToOpenH264ForItsReason) {
    struct Case {
        TransformFault fault;
        std::string reason;
    };
    const Case cases[] = {
        {TransformFault::green, "the graphics encoder picture was green"},
        {TransformFault::frozen, "the graphics encoder picture stayed still"},
        {TransformFault::repeat_packet, "the graphics encoder stopped producing a new picture"},
        {TransformFault::delimiter_only, "the graphics encoder stopped producing a new picture"},
        {TransformFault::short_packet, "the graphics encoder picture was not usable"},
        {TransformFault::no_start_code, "the graphics encoder picture was not usable"},
        {TransformFault::error, "the graphics encoder picture was not usable"},
    };
    for (const auto& c : cases) {
        SetUp();
        OpenH264Folder::clear_marks();
        auto encoder = make({{.name = "flaky", .good_pictures = 12, .fault = c.fault}});
        ASSERT_TRUE(encoder);
        MovingPicture source(320, 240);
        quill::test::CapturedLines captured;
        int n = 0;
        for (; n < 200 && encoder->hardware; ++n) {
            const auto& picture = source.next();
            auto packet = encode_picture(*encoder, picture.data(), picture.size(), 320, 240, false, false,
                                         t0_ + n * 100ms);
            if (n < 12) {
                EXPECT_TRUE(packet) << c.reason << " " << n;
            }
            if (!encoder->hardware) {
                ASSERT_TRUE(packet) << c.reason;
                EXPECT_TRUE(has_idr_unit(*packet));  // OpenH264's first picture
            }
        }
        const std::string err = captured.err();
        EXPECT_EQ(encoder->name, "OpenH264") << c.reason;
        EXPECT_TRUE(SOFTWARE_VIDEO.load()) << c.reason;
        EXPECT_EQ(video_notice(), c.reason);
        EXPECT_NE(err.find("Quillrest: " + c.reason + ", so video is using OpenH264."), std::string::npos) << err;
    }
}

TEST_F(HardwareEncoder, AForcedKeyFrameWithoutParameterSetsGetsTheReportedOnes) {
    auto encoder = make({{.name = "bare", .good_pictures = 2, .fault = TransformFault::key_without_sps}});
    ASSERT_TRUE(encoder);
    auto api = openh264_ready();
    ASSERT_TRUE(api);
    MovingPicture source(320, 240);
    for (int n = 0; n < 6; ++n) {
        const auto& picture = source.next();
        const bool key = n == 4;
        auto packet = encode_picture(*encoder, picture.data(), picture.size(), 320, 240, key, false, t0_ + n * 33ms);
        ASSERT_TRUE(packet) << n << ": " << packet.error().message();
        if (key) {
            EXPECT_EQ(split_nal_units(*packet), (std::vector<std::uint8_t>{7, 8, 5}));
            // A decoder that never saw the first key frame reads this one alone.
            auto decoder = OpenH264Decoder::open(*api);
            ASSERT_TRUE(decoder);
            auto decoded = (*decoder)->decode(*packet);
            ASSERT_TRUE(decoded);
            EXPECT_TRUE(decoded->has_value());
        }
    }
    EXPECT_FALSE(SOFTWARE_VIDEO.load());
}

TEST_F(HardwareEncoder, ThreeFailuresWithinTenSecondsWithoutAGoodPictureSwitch) {
    struct Case {
        std::vector<int> failures_at_s;
        int good_between = -1;  // index after which one good picture comes
        bool switched;
    };
    const Case cases[] = {{{0, 4, 9}, -1, true}, {{0, 4, 11}, -1, false}, {{0, 4, 9}, 1, false}};
    for (const auto& c : cases) {
        SetUp();
        OpenH264Folder::clear_marks();
        auto failing = make({{.name = "short", .good_pictures = 0, .fault = TransformFault::short_packet}});
        auto healthy = make({{.name = "fine"}});
        ASSERT_TRUE(failing && healthy);
        MovingPicture source(320, 240);
        for (std::size_t i = 0; i < c.failures_at_s.size(); ++i) {
            const auto at = t0_ + std::chrono::seconds(c.failures_at_s[i]);
            const auto& picture = source.next();
            // The test reads the encoder's state after it.
            (void)encode_picture(*failing, picture.data(), picture.size(), 320, 240, false, false, at);
            if (static_cast<int>(i) == c.good_between) {
                ASSERT_TRUE(encode_picture(*healthy, picture.data(), picture.size(), 320, 240, false, false, at));
            }
        }
        EXPECT_EQ(failing->name == "OpenH264", c.switched) << c.failures_at_s[2];
        EXPECT_EQ(SOFTWARE_VIDEO.load(), c.switched);
    }
}

TEST_F(HardwareEncoder, WithoutOpenH264TheFailureStaysAndThePageSaysToTurnSoftwareVideoOn) {
    std::filesystem::remove(folder_.dll());
    auto encoder = make({{.name = "short", .good_pictures = 0, .fault = TransformFault::short_packet}});
    ASSERT_TRUE(encoder);
    MovingPicture source(320, 240);
    for (int n = 0; n < 3; ++n) {
        const auto& picture = source.next();
        auto packet = encode_picture(*encoder, picture.data(), picture.size(), 320, 240, false, false, t0_ + n * 1s);
        EXPECT_FALSE(packet);
    }
    EXPECT_TRUE(encoder->hardware);
    EXPECT_TRUE(OPENH264_MISSING_REPORTED.load());
    EXPECT_EQ(video_notice(), OPENH264_NOT_DOWNLOADED);
    // With software video on, the questionable packet is sent anyway.
    SOFTWARE_VIDEO.store(true);
    const auto& picture = source.next();
    auto packet = encode_picture(*encoder, picture.data(), picture.size(), 320, 240, false, false, t0_ + 4s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, (Bytes{0, 0, 0, 1}));
}

TEST_F(HardwareEncoder, AnOddPictureIsRefusedBeforeAnythingIsEncoded) {
    auto encoder = make({{.name = "fine"}});
    ASSERT_TRUE(encoder);
    std::vector<std::uint8_t> odd(1920 * 1081 * 4);
    auto packet = encode_picture(*encoder, odd.data(), odd.size(), 1920, 1081, false, false, t0_);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().message(), "frame is not even YUV");
    EXPECT_TRUE(encoder_world().input_sizes.empty());
}

}  // namespace
}  // namespace quill::video
