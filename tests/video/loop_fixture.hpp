#pragma once
// What the picture-loop tests share: a clock that moves only by the loop's sleeps and the test's steps, a fresh
// simulated capture world with a working hardware encoder, and a picture's records.

#include "platform/sim/capture_world.hpp"
#include "platform/sim/encoder_world.hpp"
#include "platform/sim/screen_world.hpp"
#include "platform/sim/world.hpp"
#include "picture_records.hpp"
#include "video/main_picture.hpp"
#include "video/picture_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <vector>

namespace quill::video::testing_loop {

// Moves only by the loop's sleeps (recorded) and by advance().
struct StepClock {
    Clock::time_point now = Clock::now();
    std::vector<std::chrono::milliseconds> sleeps;

    StepClock() = default;
    StepClock(const StepClock&) = delete;
    StepClock& operator=(const StepClock&) = delete;
    void advance(std::chrono::milliseconds d) { now += d; }
    base::async::Clock& loop_clock() { return face_; }

private:
    struct Face final : base::async::Clock {
        explicit Face(StepClock& c) : owner(c) {}
        time_point now() override { return owner.now; }
        void sleep_for(duration d) override {
            owner.sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
            owner.now += d;
        }
        bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, time_point until) override {
            owner.now = std::max(owner.now, until);
            return false;
        }
        StepClock& owner;
    };
    Face face_{*this};
};

// Small screens keep the drawing and encoding quick under the sanitizers: DISPLAY1 320x180 at (0,0), then
// DISPLAY2 256x192 at (320,0) and DISPLAY3 160x120 at (576,0).
inline platform::sim::ScreenWorld small_screens(int count) {
    platform::sim::ScreenWorld screens;
    platform::sim::add_sim_screen(screens, u"\\\\.\\DISPLAY1", 0, 0, 320, 180);
    if (count > 1) platform::sim::add_sim_screen(screens, u"\\\\.\\DISPLAY2", 320, 0, 256, 192);
    if (count > 2) platform::sim::add_sim_screen(screens, u"\\\\.\\DISPLAY3", 576, 0, 160, 120);
    return screens;
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::sim::world()->screens = small_screens(1);
        platform::sim::reset_capture_world();
        platform::sim::reset_encoder_world();
        // A hardware encoder that works: real H.264 through the simulated transform.
        platform::sim::encoder_world().candidates = {platform::sim::SimTransform{.name = "Sim H.264"}};
    }
    void TearDown() override {
        platform::sim::reset_capture_world();
        platform::sim::reset_encoder_world();
    }
};

}  // namespace quill::video::testing_loop
