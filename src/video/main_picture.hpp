#pragma once
// The main picture that every viewer session shows: one capture thread captures, scales and encodes the screen
// once, and each subscriber gets every encoded frame in a slot of its own. The first subscription starts the
// thread; the last one to go stops it and waits for it.
//
// Waiting for the thread can take a whole pass of the picture loop (an encoder build, a 500 ms hardware wait), so
// tasks on the runtime subscribe and release through the awaitable forms, which do that work on the blocking
// pool; a subscription dropped on a runtime thread hands its release to the pool as well.

#include "base/error.hpp"
#include "state/input_area.hpp"
#include "video/cursor_state.hpp"
#include "video/frame_slot.hpp"
#include "video/picture_level.hpp"
#include "video/screen_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace quill::video {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What a picture thread works with.
struct PictureThreadRecords {
    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<state::InputArea> capture_area;
    SharedFlag force_key_frame;
    SharedFlag stop;
    std::shared_ptr<ScreenState> screen_state;
    std::shared_ptr<PictureSettings> picture_settings;
    std::shared_ptr<EncoderInfo> encoder_info;
    std::shared_ptr<CursorState> cursor_state;
    std::shared_ptr<WakeHandle> wake;
    std::shared_ptr<state::LastInputStamp> last_input_stamp;
};

// Sets a stop flag and wakes a thread that waits for it.
void set_stop(std::atomic<bool>& stop);

// The capture thread's body: the picture loop in main mode with the main picture's records. It sets its stop flag
// when the loop returns.
void main_picture_thread(PictureThreadRecords records);

// A monitor stream's thread body: the picture loop in monitor mode with the records the peer session made for it
// (the screen number is the screen state's `selected`). It returns once the stop flag is set.
void monitor_picture_thread(PictureThreadRecords records);

// A subscriber's handle on the main picture; dropping it unsubscribes.
class CaptureSubscription {
public:
    CaptureSubscription(CaptureSubscription&& other) noexcept;
    CaptureSubscription& operator=(CaptureSubscription&&) = delete;
    CaptureSubscription(const CaptureSubscription&) = delete;
    CaptureSubscription& operator=(const CaptureSubscription&) = delete;
    // Unsubscribes in place on a plain thread; on a runtime thread the release goes to the blocking pool.
    ~CaptureSubscription();

    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<WakeHandle> wake;
    SharedFlag active;
    std::shared_ptr<ScreenState> screen_state;
    std::shared_ptr<PictureSettings> picture_settings;
    std::shared_ptr<CursorState> cursor_state;
    std::shared_ptr<state::InputArea> capture_area;
    std::shared_ptr<EncoderInfo> encoder_info;
    std::shared_ptr<state::LastInputStamp> last_input_stamp;
    SharedFlag force_key_frame;
    std::uint64_t id = 0;

private:
    friend base::Result<CaptureSubscription> subscribe_capture();
    CaptureSubscription() = default;
    bool live_ = false;
};

// Lists a new subscriber, asks for a key frame, and starts the capture thread when none runs. When the system
// refuses to start the thread this is an error, and nothing is listed or counted. Blocking: see subscribe_async.
base::Result<CaptureSubscription> subscribe_capture();

// The subscriber leaves; the last one stops the capture thread and waits for it to end.
void unsubscribe_capture(std::uint64_t id);

// The same on the blocking pool, for tasks on the runtime.
boost::asio::awaitable<base::Result<CaptureSubscription>> subscribe_capture_async();
boost::asio::awaitable<void> release_capture(CaptureSubscription subscription);

// Starts the capture thread with its records; an error when the system refuses. Replaceable for tests.
using CaptureThreadStart = std::function<base::Result<std::thread>(PictureThreadRecords)>;
base::Result<std::thread> start_main_picture_thread(PictureThreadRecords records);
// Installs a starter and gives back the one before it.
CaptureThreadStart set_capture_thread_start(CaptureThreadStart start);

// What the main picture holds now: live subscriptions, whether a capture thread runs, and the shared records.
struct MainPictureView {
    std::uint64_t users = 0;
    bool thread_running = false;
    SharedFlag force_key_frame;
    SharedFlag stop;
    std::shared_ptr<ScreenState> screen_state;
};
base::Result<MainPictureView> main_picture_view();

}  // namespace quill::video
