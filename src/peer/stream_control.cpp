#include "peer/stream_control.hpp"

#include "platform/thread_name.hpp"
#include "platform/window_state.hpp"
#include "video/main_picture.hpp"
#include "video/screen_list.hpp"
#include "video/window_stream.hpp"

#include <chrono>
#include <system_error>

namespace quill::peer {

namespace {

SecondStream& stream_of(StreamControl& control, int which) {
    return control.streams[which == WINDOW_PICTURE ? WINDOW_PICTURE : MONITOR_PICTURE];
}

// The stream's flag set and its thread joined; the caller holds the stream's request lock.
void stop_held(StreamControl& control, SecondStream& stream) {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
    {
        std::lock_guard guard(control.lock);
        stop = std::move(stream.stop);
        stream.stop.reset();
        thread = std::move(stream.thread);
    }
    if (stop) video::set_stop(*stop);
    if (thread.joinable()) thread.join();
}

// Stores a started stream. Anything still there (which the request lock rules out) is stopped and joined rather
// than let go, and a session that began closing meanwhile stops the new one at once.
void store_held(StreamControl& control, SecondStream& stream, std::shared_ptr<std::atomic<bool>> stop,
                std::thread thread) {
    std::shared_ptr<std::atomic<bool>> earlier_stop;
    std::thread earlier;
    {
        std::lock_guard guard(control.lock);
        earlier_stop = std::exchange(stream.stop, std::move(stop));
        earlier = std::exchange(stream.thread, std::move(thread));
    }
    if (earlier_stop) video::set_stop(*earlier_stop);
    if (earlier.joinable()) earlier.join();
    if (control.closing.load()) stop_held(control, stream);
}

base::Error spawn_error() { return base::Error("failed to spawn thread"); }

base::Result<void> show_monitor(StreamControl& control, std::uint64_t n) {
    if (control.closing.load()) return {};
    auto& stream = control.monitor();
    std::lock_guard request(stream.request);
    stop_held(control, stream);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    stream.force_key_frame->store(true);
    // The stream's own records: the update task reports only the main picture's.
    video::PictureThreadRecords records;
    records.slot = stream.slot;
    records.capture_area = stream.area;
    records.force_key_frame = stream.force_key_frame;
    records.stop = stop;
    records.screen_state = video::new_screen_state(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
    records.picture_settings = control.picture_settings;
    records.encoder_info = video::new_encoder_info();
    records.cursor_state = video::new_cursor_state(std::chrono::steady_clock::now());
    records.wake = stream.wake;
    records.last_input_stamp = state::new_last_input_stamp();
    std::thread thread;
    try {
        thread =
            std::thread(platform::named_thread("quill-monitor", video::monitor_picture_thread), std::move(records));
    } catch (const std::system_error&) {
        return spawn_error();
    }
    store_held(control, stream, std::move(stop), std::move(thread));
    return {};
}

base::Result<void> show_window(StreamControl& control, std::int64_t id) {
    if (control.closing.load()) return {};
    const auto window = static_cast<platform::WindowId>(id);
    if (!video::is_program_window(window)) return {};
    auto& stream = control.window();
    std::lock_guard request(stream.request);
    stop_held(control, stream);
    std::uint8_t expected = WINDOW_PICTURE;
    control.focused.compare_exchange_strong(expected, 0);
    if (video::is_program_window(window) && platform::window_minimised(window)) platform::restore_window(window);
    control.focus_window(id);
    control.window_id.store(id);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    stream.force_key_frame->store(true);
    auto thread = video::start_window_stream(stop, control.picture_settings, stream.area, stream.force_key_frame,
                                             stream.slot, stream.wake, window);
    if (!thread) return spawn_error();
    store_held(control, stream, std::move(stop), std::move(*thread));
    return {};
}

void turn_off(StreamControl& control, std::uint8_t slot) {
    stop_stream(control, slot);
    std::uint8_t expected = slot;
    control.focused.compare_exchange_strong(expected, 0);
}

void focus(StreamControl& control, std::uint8_t slot) {
    if (slot == 0) {
        control.focused.store(0);
        return;
    }
    bool running = false;
    {
        std::lock_guard guard(control.lock);
        running = stream_of(control, slot).stop != nullptr;
    }
    if (!running) {
        control.focused.store(0);
        return;
    }
    const std::uint8_t before = control.focused.exchange(std::min<std::uint8_t>(slot, WINDOW_PICTURE));
    // Moving the focus to the window picture brings that window to the front.
    if (slot != MONITOR_PICTURE && before != WINDOW_PICTURE) control.focus_window(control.window_id.load());
}

}  // namespace

std::shared_ptr<StreamControl> new_stream_control() { return std::make_shared<StreamControl>(); }

void stop_stream(StreamControl& control, int which) {
    auto& stream = stream_of(control, which);
    std::lock_guard request(stream.request);
    stop_held(control, stream);
}

void stop_all_streams(StreamControl& control) {
    control.closing.store(true);
    stop_stream(control, MONITOR_PICTURE);
    stop_stream(control, WINDOW_PICTURE);
}

base::Result<void> apply_surface_request(StreamControl& control, const SurfaceRequest& request) {
    switch (request.kind) {
        case SurfaceRequest::Kind::monitor: return show_monitor(control, request.n);
        case SurfaceRequest::Kind::window: return show_window(control, request.id);
        case SurfaceRequest::Kind::off: turn_off(control, request.slot); return {};
        case SurfaceRequest::Kind::focus: focus(control, request.slot); return {};
    }
    return {};
}

void use_focused_geometry(StreamControl& control) {
    const std::uint8_t focused = control.focused.load();
    const auto& area = focused == WINDOW_PICTURE    ? control.window().area
                       : focused == MONITOR_PICTURE ? control.monitor().area
                                                    : control.main_area;
    state::set_input_area(*control.input_area, area->read());
}

}  // namespace quill::peer
