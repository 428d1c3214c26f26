// Frame slots: the key-frame rule, the hand-off to the main picture's subscribers and to a single stream,
// freshness, back pressure and the wake-up.

#include "video/frame_slot.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quill::video {
namespace {

using namespace std::chrono_literals;

EncodedFrame frame(std::uint8_t tag, bool key, Clock::time_point at = Clock::now()) {
    return EncodedFrame{{0, 0, 0, 1, tag}, 16ms, at, key};
}

std::optional<std::uint8_t> tag_of(FrameSlot& slot) {
    auto locked = slot.contents().lock();
    if (!locked || !**locked) return std::nullopt;
    return (**locked)->bytes.back();
}

void poison(FrameSlot& slot) {
    try {
        auto held = slot.contents().lock();
        throw 1;
    } catch (int) {
    }
}

TEST(ReplacePendingFrame, AKeyFrameIsNeverReplacedByADelta) {
    struct Case {
        std::optional<bool> pending_key;  // nothing: empty slot
        bool new_key;
        bool result;
        std::uint8_t kept;  // 1 pending, 2 new
    };
    const Case cases[] = {
        {std::nullopt, false, false, 2}, {std::nullopt, true, false, 2}, {true, false, true, 1},
        {true, true, false, 2},          {false, false, true, 2},       {false, true, false, 2},
    };
    for (const auto& c : cases) {
        SlotContents contents;
        if (c.pending_key) contents = frame(1, *c.pending_key);
        EXPECT_EQ(replace_pending_frame(contents, frame(2, c.new_key)), c.result);
        ASSERT_TRUE(contents);
        EXPECT_EQ(contents->bytes.back(), c.kept);
    }
}

TEST(FreshFrame, ACaptureLessThanOneSecondOldIsFresh) {
    FrameSlot slot;
    const auto t0 = Clock::now();
    EXPECT_FALSE(subscriber_has_fresh_frame(slot, t0));
    (**slot.contents().lock()) = frame(1, false, t0);
    EXPECT_TRUE(subscriber_has_fresh_frame(slot, t0 + 999ms));
    EXPECT_FALSE(subscriber_has_fresh_frame(slot, t0 + 1000ms));
    poison(slot);
    EXPECT_FALSE(subscriber_has_fresh_frame(slot, t0));
}

TEST(WakeHandle, KeepsOneWakeUpFromAPlainThread) {
    WakeHandle wake;
    std::thread([&] {
        wake.notify();
        wake.notify();
    }).join();
    EXPECT_TRUE(wake.try_take());
    EXPECT_FALSE(wake.try_take());
}

class MainHandOff : public ::testing::Test {
protected:
    void SetUp() override { (*SUBSCRIBERS.lock())->clear(); }
    void TearDown() override { (*SUBSCRIBERS.lock())->clear(); }

    SubscriberEntry subscribe(std::uint64_t id, bool active) {
        SubscriberEntry e{std::make_shared<FrameSlot>(), std::make_shared<WakeHandle>(),
                          std::make_shared<std::atomic<bool>>(active), id};
        (*SUBSCRIBERS.lock())->push_back(e);
        return e;
    }

    FrameSlot own;
    WakeHandle own_wake;
};

TEST_F(MainHandOff, EverySubscriberGetsEachFrameAndALaggingOneKeepsItsKeyFrame) {
    auto lagging = subscribe(1, true);
    auto quick = subscribe(2, true);
    auto idle = subscribe(3, false);

    EXPECT_FALSE(hand_off_main(frame(1, true), own, own_wake));
    EXPECT_EQ(tag_of(*lagging.slot), 1);
    EXPECT_EQ(tag_of(*idle.slot), 1);
    EXPECT_TRUE(quick.slot->take());
    EXPECT_TRUE(quick.wake->try_take());

    const auto replaced_before = REPLACED_BEFORE_SEND.load();
    EXPECT_TRUE(hand_off_main(frame(2, false), own, own_wake));
    EXPECT_EQ(tag_of(*lagging.slot), 1);  // still the key frame
    EXPECT_EQ(tag_of(*quick.slot), 2);
    EXPECT_EQ(tag_of(*idle.slot), 2);     // an inactive subscriber's key frame gives way
    EXPECT_EQ(REPLACED_BEFORE_SEND.load(), replaced_before + 1);
    EXPECT_FALSE(tag_of(own));            // nothing for the loop itself while there are subscribers

    // A new key frame replaces everything and notes no replacement; the own slot is used without subscribers.
    EXPECT_FALSE(hand_off_main(frame(3, true), own, own_wake));
    EXPECT_EQ(tag_of(*lagging.slot), 3);
    (*SUBSCRIBERS.lock())->clear();
    EXPECT_FALSE(hand_off_main(frame(4, false), own, own_wake));
    EXPECT_EQ(tag_of(own), 4);
    EXPECT_TRUE(own_wake.try_take());
}

TEST_F(MainHandOff, APoisonedSlotGetsNoFrameButIsWoken) {
    auto broken = subscribe(1, true);
    auto fine = subscribe(2, true);
    poison(*broken.slot);
    hand_off_main(frame(1, true), own, own_wake);
    EXPECT_TRUE(broken.wake->try_take());
    EXPECT_FALSE(broken.slot->take());
    EXPECT_EQ(tag_of(*fine.slot), 1);
}

TEST_F(MainHandOff, BackPressureCountsOnlyActiveSubscribers) {
    const auto now = Clock::now();
    auto a = subscribe(1, true);
    auto b = subscribe(2, false);
    EXPECT_FALSE(main_back_pressure(own, now).busy);
    (**b.slot->contents().lock()) = frame(1, true, now);
    auto pressure = main_back_pressure(own, now);
    EXPECT_FALSE(pressure.busy);
    EXPECT_FALSE(pressure.all_pending_keys);  // a's slot is empty
    (**a.slot->contents().lock()) = frame(1, true, now - 2s);
    pressure = main_back_pressure(own, now);
    EXPECT_FALSE(pressure.busy);  // an old frame is not fresh
    EXPECT_TRUE(pressure.consumer_holds_frame);
    EXPECT_TRUE(pressure.all_pending_keys);
    (**a.slot->contents().lock()) = frame(1, false, now);
    pressure = main_back_pressure(own, now);
    EXPECT_TRUE(pressure.busy);
    EXPECT_FALSE(pressure.all_pending_keys);

    (*SUBSCRIBERS.lock())->clear();
    pressure = main_back_pressure(own, now);
    EXPECT_FALSE(pressure.all_pending_keys);  // false for an empty list
    EXPECT_FALSE(pressure.consumer_holds_frame);
    (**own.contents().lock()) = frame(1, false, now);
    EXPECT_TRUE(main_back_pressure(own, now).consumer_holds_frame);
    EXPECT_FALSE(main_back_pressure(own, now).busy);
}

TEST(SingleHandOff, FollowsTheKeyFrameRuleAndWakes) {
    FrameSlot slot;
    WakeHandle wake;
    const auto now = Clock::now();
    EXPECT_FALSE(hand_off_single(slot, wake, frame(1, true, now)));
    EXPECT_TRUE(hand_off_single(slot, wake, frame(2, false, now)));
    EXPECT_EQ(tag_of(slot), 1);
    EXPECT_TRUE(wake.try_take());
    const auto pressure = single_back_pressure(slot, now);
    EXPECT_TRUE(pressure.busy);
    EXPECT_TRUE(pressure.all_pending_keys);
}

}  // namespace
}  // namespace quill::video
