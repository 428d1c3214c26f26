// The viewer's RTCP as the session reads it: REMB of the main picture only, the first usable one of a compound;
// PLI through the picture's own limiter, with one loss line a second.

#include "peer/rtcp_feedback.hpp"

#include "video/link_rate_hold.hpp"

#include <gtest/gtest.h>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Feedback {
    std::array<SharedFlag, 3> flags{std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<std::atomic<bool>>(false)};
    std::array<std::shared_ptr<LockedLimiter>, 3> limiters{
        std::make_shared<LockedLimiter>(), std::make_shared<LockedLimiter>(), std::make_shared<LockedLimiter>()};

    FeedbackContext context(std::uint8_t slot, std::uint64_t viewer) {
        FeedbackContext c;
        c.slot = slot;
        c.viewer_key = viewer;
        c.key_frame_flags = flags;
        c.limiters = limiters;
        return c;
    }
};

rtc::RtcpRemb remb(std::uint64_t bitrate) { return rtc::RtcpRemb{1, bitrate, {2}}; }

TEST(RtcpFeedback, MainPictureRembBecomesTheViewersLinkRate) {
    struct Case {
        std::uint8_t slot;
        std::vector<rtc::RtcpMessage> compound;
        std::optional<std::uint32_t> reported;
    };
    const Case cases[] = {
        {0, {remb(0), remb(2'000'000), remb(500'000)}, 2'000'000},
        {0, {remb(5'000'000'000ULL)}, 4'294'967'295u},
        {0, {rtc::RtcpPli{}, remb(300'000)}, 300'000},
        {2, {remb(1'000'000)}, std::nullopt},
        {1, {remb(1'000'000)}, std::nullopt},
        {0, {remb(0)}, std::nullopt},
    };
    std::uint64_t viewer = 9000;
    for (const auto& c : cases) {
        SCOPED_TRACE(viewer);
        Feedback feedback;
        auto context = feedback.context(c.slot, viewer);
        handle_rtcp_compound(context, c.compound, Clock::now());
        // Only this viewer reports, so the lowest fresh rate is its own.
        EXPECT_EQ(video::lowest_fresh_link_rate(Clock::now()), c.reported);
        video::forget_link_rate(viewer);
        ++viewer;
    }
}

TEST(RtcpFeedback, PictureLossAsksOnlyThatPicturesLimiterOncePerCompound) {
    Feedback feedback;
    auto context = feedback.context(1, 77);
    const auto start = Clock::now();
    handle_rtcp_compound(context, {rtc::RtcpPli{}, rtc::RtcpPli{}}, start);
    EXPECT_TRUE(feedback.flags[1]->load());
    EXPECT_FALSE(feedback.flags[0]->load());
    EXPECT_FALSE(feedback.flags[2]->load());
    EXPECT_EQ(feedback.limiters[1]->limiter.grants, 1u);
    EXPECT_EQ(feedback.limiters[0]->limiter.grants, 0u);
    EXPECT_EQ(context.last_loss_line, start);

    // Two more within half a second: each asks the limiter, no new line.
    handle_rtcp_compound(context, {rtc::RtcpPli{}}, start + 200ms);
    handle_rtcp_compound(context, {rtc::RtcpPli{}}, start + 400ms);
    EXPECT_EQ(context.last_loss_line, start);
    EXPECT_TRUE(feedback.limiters[1]->limiter.last_request.has_value());
    EXPECT_EQ(*feedback.limiters[1]->limiter.last_request, start + 400ms);
    handle_rtcp_compound(context, {rtc::RtcpPli{}}, start + 1s);
    EXPECT_EQ(context.last_loss_line, start + 1s);
}

}  // namespace
}  // namespace quill::peer
