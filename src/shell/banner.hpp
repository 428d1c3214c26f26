#pragma once
// The control banner: a small topmost window in the top-left corner, and the console title, saying that someone
// else is at work while a viewer is engaged and for 20 seconds after each desktop action the website runs.

#include "platform/ui_windows.hpp"

#include <atomic>
#include <cstdint>
#include <functional>

namespace quill::shell {

// Engaged viewers the banner stands for.
inline std::atomic<std::uint64_t> ACTIVE_CONTROLS{0};
// Milliseconds since 1970 before which the banner is not closed.
inline std::atomic<std::uint64_t> BANNER_HOLD_UNTIL{0};
inline std::atomic<platform::WindowId> BANNER_WINDOW{0};
// A banner thread has started and not yet made its window (or failed to).
inline std::atomic<bool> BANNER_STARTING{false};
// Banner threads started so far; each makes one window.
inline std::atomic<std::uint64_t> BANNER_THREADS_STARTED{0};
inline std::atomic<bool> BANNER_WATCH_STARTED{false};

inline constexpr std::uint64_t BANNER_HOLD_MS = 20000;

// The banner is wanted now (an engage was accepted, or an action holds it).
void show_control_banner();
// One engaged viewer is gone.
void hide_control_banner();
// A desktop action of the website is about to run: keep the banner for BANNER_HOLD_MS.
void hold_control_banner();
// After a website session or "End all sessions": no viewers, no hold, no banner.
void reset_control_banner();

// One pass of the watch thread: closes the banner when no viewer is engaged and the hold has run out.
void banner_watch_step();

// Milliseconds since 1970 by the system clock (0 before 1970); tests put their own clock here.
void set_banner_clock(std::function<std::uint64_t()> clock);

}  // namespace quill::shell
