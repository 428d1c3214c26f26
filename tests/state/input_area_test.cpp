#include "state/input_area.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::state {
namespace {

using namespace std::chrono_literals;

TEST(InputArea, SetReplacesAndReadCopies) {
    auto area = new_input_area();
    EXPECT_EQ(area->read(), DEFAULT_INPUT_AREA);
    set_input_area(*area, {-1920, 0, 1920, 1200});
    EXPECT_EQ(area->read(), (AreaRect{-1920, 0, 1920, 1200}));
}

TEST(LastInputStamp, RisesOnlyAndCountsFromItsStart) {
    const auto start = LastInputStamp::Clock::now();
    LastInputStamp stamp(start);
    EXPECT_EQ(stamp.value(), 0u);
    EXPECT_FALSE(stamp.is_recent(start, 160ms));

    stamp.raise(start + 250ms);
    EXPECT_EQ(stamp.value(), 251u);
    stamp.raise(start + 100ms);  // an older input never moves it back
    EXPECT_EQ(stamp.value(), 251u);
    stamp.raise(start - 5ms);
    EXPECT_EQ(stamp.value(), 251u);

    EXPECT_TRUE(stamp.is_recent(start + 250ms + 159ms, 160ms));
    EXPECT_FALSE(stamp.is_recent(start + 250ms + 160ms, 160ms));
}

TEST(LastInputStamp, RacingRaisesKeepTheLatest) {
    const auto start = LastInputStamp::Clock::now();
    LastInputStamp stamp(start);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&stamp, start, t] {
            for (int i = 0; i < 10000; ++i) stamp.raise(start + std::chrono::milliseconds(i * 4 + t));
        });
    }
    threads.clear();
    EXPECT_EQ(stamp.value(), 9999u * 4 + 3 + 1);
}

}  // namespace
}  // namespace quill::state
