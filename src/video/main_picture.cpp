#include "video/main_picture.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/output.hpp"
#include "platform/thread_name.hpp"
#include "video/picture_loop.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

namespace quill::video {
namespace {

struct MainPicture {
    SharedFlag force_key_frame = std::make_shared<std::atomic<bool>>(true);
    SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ScreenState> screen_state = new_screen_state(-1);
    std::shared_ptr<PictureSettings> picture_settings = new_picture_settings();
    std::shared_ptr<CursorState> cursor_state = new_cursor_state();
    std::shared_ptr<state::InputArea> capture_area = state::new_input_area(state::AreaRect{0, 0, 1920, 1080});
    std::shared_ptr<EncoderInfo> encoder_info = new_encoder_info();
    std::shared_ptr<state::LastInputStamp> last_input_stamp = state::new_last_input_stamp();
    std::optional<std::thread> thread;
    std::uint64_t next_id = 1;
    std::uint64_t users = 0;
    CaptureThreadStart start = start_main_picture_thread;
};

// Made on first use and never destroyed: a capture thread may still run while the process exits.
base::NamedLock<MainPicture>& main_picture() {
    static auto* main = new base::NamedLock<MainPicture>("main picture", MainPicture{});
    return *main;
}

}  // namespace

void set_stop(std::atomic<bool>& stop) {
    stop.store(true);
    stop.notify_all();
}

namespace {

// A thread body never lets an exception end the process.
void run_picture_loop(const PictureThreadRecords& records, bool main) noexcept {
    try {
        picture_loop(records, main);
    } catch (const std::exception& e) {
        base::err_line(fmt::format("Quillrest picture loop: {}", e.what()));
    } catch (...) {
        base::err_line("Quillrest picture loop: the loop failed");
    }
}

}  // namespace

void main_picture_thread(PictureThreadRecords records) {
    run_picture_loop(records, true);
    set_stop(*records.stop);
}

void monitor_picture_thread(PictureThreadRecords records) { run_picture_loop(records, false); }

base::Result<std::thread> start_main_picture_thread(PictureThreadRecords records) {
    try {
        return base::Result<std::thread>(
            std::thread(platform::named_thread("quill-capture", main_picture_thread), std::move(records)));
    } catch (const std::system_error& e) {
        return base::Result<std::thread>(boost::system::in_place_error, base::Error(e.what()));
    }
}

CaptureThreadStart set_capture_thread_start(CaptureThreadStart start) {
    auto locked = main_picture().lock();
    if (!locked) return {};
    return std::exchange((*locked)->start, std::move(start));
}

CaptureSubscription::CaptureSubscription(CaptureSubscription&& other) noexcept
    : slot(std::move(other.slot)),
      wake(std::move(other.wake)),
      active(std::move(other.active)),
      screen_state(std::move(other.screen_state)),
      picture_settings(std::move(other.picture_settings)),
      cursor_state(std::move(other.cursor_state)),
      capture_area(std::move(other.capture_area)),
      encoder_info(std::move(other.encoder_info)),
      last_input_stamp(std::move(other.last_input_stamp)),
      force_key_frame(std::move(other.force_key_frame)),
      id(other.id),
      live_(std::exchange(other.live_, false)) {}

CaptureSubscription::~CaptureSubscription() {
    if (!live_) return;
    const std::uint64_t leaving = id;
    if (base::async::on_runtime_thread()) {
        // Joining the capture thread here would hold a runtime worker for a whole pass of the loop.
        try {
            base::async::post_blocking([leaving] { unsubscribe_capture(leaving); });
            return;
        } catch (...) {
            // Nothing could be queued: leave in place rather than never.
        }
    }
    unsubscribe_capture(leaving);
}

base::Result<CaptureSubscription> subscribe_capture() {
    auto locked = main_picture().lock();
    if (!locked) return locked.error();
    MainPicture& main = **locked;
    // The new viewer starts with a key frame.
    main.force_key_frame->store(true);
    if (!main.thread) {
        PictureThreadRecords records{std::make_shared<FrameSlot>(), main.capture_area,      main.force_key_frame,
                                     main.stop,                     main.screen_state,      main.picture_settings,
                                     main.encoder_info,             main.cursor_state,      std::make_shared<WakeHandle>(),
                                     main.last_input_stamp};
        base::Result<std::thread> started(boost::system::in_place_error, base::Error("nothing starts it"));
        try {
            if (main.start) started = main.start(std::move(records));
        } catch (const std::exception& e) {
            started = base::Result<std::thread>(boost::system::in_place_error, base::Error(e.what()));
        }
        if (!started) {
            // Nothing is listed or counted: the subscriber learns it has no picture, and the next one tries again.
            base::err_line(fmt::format("Quillrest: the screen capture could not start: {}", started.error().message()));
            return started.error();
        }
        main.thread = std::move(*started);
    }
    CaptureSubscription subscription;
    subscription.id = main.next_id++;
    ++main.users;
    subscription.slot = std::make_shared<FrameSlot>();
    subscription.wake = std::make_shared<WakeHandle>();
    subscription.active = std::make_shared<std::atomic<bool>>(false);
    subscription.screen_state = main.screen_state;
    subscription.picture_settings = main.picture_settings;
    subscription.cursor_state = main.cursor_state;
    subscription.capture_area = main.capture_area;
    subscription.encoder_info = main.encoder_info;
    subscription.last_input_stamp = main.last_input_stamp;
    subscription.force_key_frame = main.force_key_frame;
    subscription.live_ = true;
    {
        auto list = SUBSCRIBERS.lock();
        if (list) {
            (*list)->push_back(
                SubscriberEntry{subscription.slot, subscription.wake, subscription.active, subscription.id});
        }
    }
    return base::Result<CaptureSubscription>(std::move(subscription));
}

void unsubscribe_capture(std::uint64_t id) {
    auto locked = main_picture().lock();
    {
        auto list = SUBSCRIBERS.lock();
        if (list) std::erase_if(**list, [&](const SubscriberEntry& e) { return e.id == id; });
    }
    if (!locked) return;
    MainPicture& main = **locked;
    const std::uint64_t before = main.users;
    main.users = before > 0 ? before - 1 : 0;
    if (before > 1) return;
    // The last one left. The loop never takes this lock, so waiting for it here cannot deadlock, and it keeps
    // one capture thread at a time.
    set_stop(*main.stop);
    std::optional<std::thread> thread = std::exchange(main.thread, std::nullopt);
    if (!thread) return;
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();  // cannot wait for itself
    } else if (thread->joinable()) {
        thread->join();
    }
    main.stop = std::make_shared<std::atomic<bool>>(false);
}

boost::asio::awaitable<base::Result<CaptureSubscription>> subscribe_capture_async() {
    auto job = [] { return subscribe_capture(); };
    auto subscribed = co_await base::async::run_blocking(std::move(job));
    co_return subscribed;
}

boost::asio::awaitable<void> release_capture(CaptureSubscription subscription) {
    auto held = std::make_shared<std::optional<CaptureSubscription>>(std::move(subscription));
    auto job = [held] { held->reset(); };
    auto released = co_await base::async::run_blocking(std::move(job));
    (void)released;  // the subscription is released either way
}

base::Result<MainPictureView> main_picture_view() {
    auto locked = main_picture().lock();
    if (!locked) return locked.error();
    const MainPicture& main = **locked;
    return MainPictureView{main.users, main.thread.has_value(), main.force_key_frame, main.stop, main.screen_state};
}

}  // namespace quill::video
