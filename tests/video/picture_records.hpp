#pragma once
// A picture thread's records, all fresh, for tests on every build.

#include "video/main_picture.hpp"

#include <memory>

namespace quill::video::testing_loop {

inline PictureThreadRecords fresh_records(std::int32_t selected = -1) {
    PictureThreadRecords r;
    r.slot = std::make_shared<FrameSlot>();
    r.capture_area = state::new_input_area();
    r.force_key_frame = std::make_shared<std::atomic<bool>>(false);
    r.stop = std::make_shared<std::atomic<bool>>(false);
    r.screen_state = new_screen_state(selected);
    r.picture_settings = new_picture_settings();
    r.encoder_info = new_encoder_info();
    r.cursor_state = new_cursor_state();
    r.wake = std::make_shared<WakeHandle>();
    r.last_input_stamp = state::new_last_input_stamp();
    return r;
}

}  // namespace quill::video::testing_loop
