#include "shell/banner.hpp"

#include "platform/console.hpp"
#include "platform/thread_name.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

namespace quill::shell {
namespace {

constexpr const char* TITLE_CONTROLLED = "Quillrest \u2014 this computer is being controlled";
constexpr const char* TITLE_IDLE = "Quillrest";

std::mutex clock_mutex;
std::function<std::uint64_t()> banner_clock;

std::uint64_t system_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() {
    std::function<std::uint64_t()> clock;
    {
        std::lock_guard lock(clock_mutex);
        clock = banner_clock;
    }
    return clock ? clock() : system_now_ms();
}

void set_title(const char* title) { (void)platform::set_console_title(title); }  // the title is cosmetic

void close_banner_window() {
    if (const platform::WindowId window = BANNER_WINDOW.exchange(0)) platform::close_window(window);
}

platform::BannerLook look() {
    platform::BannerLook l;
    l.class_name = "QuillrestBanner";
    l.title = "Quillrest";
    l.text = "This computer is being controlled.";
    l.x = 24;
    l.y = 24;
    l.width = 520;
    l.height = 120;
    l.background_rgb = 0x1C1610;  // RGB(28,22,16)
    l.text_rgb = 0xF4F1EA;        // RGB(244,241,234)
    return l;
}

void banner_thread() {
    try {
        platform::WindowId mine = 0;
        const bool ran = platform::run_banner_window(look(), [&mine](platform::WindowId window) {
                             mine = window;
                             BANNER_WINDOW.store(window);
                             BANNER_STARTING.store(false);
                         }).has_value();
        if (ran) {
            // The window is gone; a newer banner may already own the slots, so only our own window is cleared,
            // and the starting flag (cleared when the window was made) is left to the thread now starting.
            // Another window took the slot: it is that one's to clear.
            (void)BANNER_WINDOW.compare_exchange_strong(mine, 0);
            return;
        }
    } catch (...) {
    }
    BANNER_STARTING.store(false);  // no window: the next show tries again
}

void banner_watch_thread() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        try {
            banner_watch_step();
        } catch (...) {
        }
    }
}

}  // namespace

void set_banner_clock(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(clock_mutex);
    banner_clock = std::move(clock);
}

void show_control_banner() {
    set_title(TITLE_CONTROLLED);
    if (BANNER_WINDOW.load() != 0) return;
    if (BANNER_STARTING.exchange(true)) return;
    try {
        std::thread(platform::named_thread("quill-banner", banner_thread)).detach();
        BANNER_THREADS_STARTED.fetch_add(1);
    } catch (...) {
        BANNER_STARTING.store(false);  // no thread: the next show tries again
    }
}

void hide_control_banner() {
    // Saturating: never below 0, not even for a moment.
    std::uint64_t count = ACTIVE_CONTROLS.load();
    while (count > 0 && !ACTIVE_CONTROLS.compare_exchange_weak(count, count - 1)) {
    }
    if (ACTIVE_CONTROLS.load() != 0) return;
    if (now_ms() < BANNER_HOLD_UNTIL.load()) return;
    set_title(TITLE_IDLE);
    close_banner_window();
}

void hold_control_banner() {
    const std::uint64_t now = now_ms();
    const std::uint64_t until =
        now > std::numeric_limits<std::uint64_t>::max() - BANNER_HOLD_MS ? std::numeric_limits<std::uint64_t>::max()
                                                                          : now + BANNER_HOLD_MS;
    BANNER_HOLD_UNTIL.store(until);
    show_control_banner();
    if (!BANNER_WATCH_STARTED.exchange(true)) {
        try {
            std::thread(platform::named_thread("quill-ban-watch", banner_watch_thread)).detach();
        } catch (...) {
            BANNER_WATCH_STARTED.store(false);
        }
    }
}

void reset_control_banner() {
    ACTIVE_CONTROLS.store(0);
    BANNER_HOLD_UNTIL.store(0);
    set_title(TITLE_IDLE);
    close_banner_window();
}

void banner_watch_step() {
    if (ACTIVE_CONTROLS.load() != 0 || now_ms() < BANNER_HOLD_UNTIL.load() || BANNER_WINDOW.load() == 0) return;
    set_title(TITLE_IDLE);
    close_banner_window();
}

}  // namespace quill::shell
