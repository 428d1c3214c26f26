// The two update texts the session builds itself: the picture's encoder once per new encoder, and the cursor on
// change, after a settle, and every 250 ms while shown.

#include "peer/viewer_updates.hpp"

#include <gtest/gtest.h>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;

TEST(ViewerUpdates, PicTellsEachNewEncoderOnce) {
    auto info = video::new_encoder_info();
    std::uint64_t last = 0;
    EXPECT_FALSE(pic_message(*info, last));
    video::update_encoder_info(*info, 3, 60);
    EXPECT_EQ(pic_message(*info, last).value_or(""), R"({"t":"pic","n":3,"fps":60})");
    EXPECT_FALSE(pic_message(*info, last));
}

TEST(ViewerUpdates, CursorGoesOnChangeAfterItsSettleAndRepeatsOnlyWhileShown) {
    const auto t0 = std::chrono::steady_clock::now();
    auto cursor = video::new_cursor_state(t0);
    std::uint64_t last = 0;
    EXPECT_FALSE(cursor_message(*cursor, last, t0));  // hidden and unchanged
    {
        auto f = cursor->fields().lock();
        (*f)->x = 0.123456;
        (*f)->y = 1;
        (*f)->px = 40;
        (*f)->py = 1079;
        (*f)->width = 1920;
        (*f)->height = 1080;
        (*f)->on = true;
        (*f)->settling = true;
        (*f)->last_change = t0;
    }
    EXPECT_FALSE(cursor_message(*cursor, last, t0 + 7ms));  // still settling
    EXPECT_EQ(cursor_message(*cursor, last, t0 + 8ms).value_or(""),
              R"({"t":"cur","on":true,"x":0.1235,"y":1.0000,"px":40,"py":1079,"w":1920,"h":1080})");
    EXPECT_FALSE(cursor_message(*cursor, last, t0 + 200ms));
    EXPECT_TRUE(cursor_message(*cursor, last, t0 + 258ms));  // shown and still: again after 250 ms
    EXPECT_FALSE(cursor_message(*cursor, last, t0 + 300ms));
    {
        auto f = cursor->fields().lock();
        (*f)->on = false;
    }
    EXPECT_FALSE(cursor_message(*cursor, last, t0 + 2s));  // hidden and still: never again
}

}  // namespace
}  // namespace quill::peer
