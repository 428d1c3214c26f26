// The simulated desktop's window control: the capture world's windows (topmost first) below the program's own
// banners, which are topmost tool windows of SIM_OWN_PROCESS. What the program does to a window is recorded on it.

#include "platform/window_control.hpp"

#include "base/utf.hpp"
#include "platform/sim/capture_world.hpp"
#include "platform/sim/ui_world.hpp"
#include "platform/sim/world.hpp"
#include "platform/window_picture.hpp"

#include <algorithm>

namespace quill::platform {
namespace {

struct BannerFacts {
    WindowId id = 0;
    std::u16string title;
    EdgeRect rect;
};

std::vector<BannerFacts> banners() {
    std::vector<BannerFacts> out;
    auto w = sim::world();
    for (const auto& [id, look] : w->open_banners) {
        auto title = base::utf8_to_utf16(look.title);
        out.push_back({id, title ? *title : std::u16string(),
                       EdgeRect{look.x, look.y, look.x + look.width, look.y + look.height}});
    }
    return out;
}

std::optional<BannerFacts> banner(WindowId window) {
    for (auto& b : banners())
        if (b.id == window) return b;
    return std::nullopt;
}

sim::SimWindow* find(sim::CaptureWorld& w, WindowId window) {
    for (auto& s : w.windows)
        if (s.id == window && s.exists) return &s;
    return nullptr;
}

// Runs `f` on the window when it is one of the capture world's; records `what` as asked of another window.
template <class F>
void act_on(WindowId window, const std::string& what, F f) {
    auto w = sim::capture_world();
    if (auto* s = find(*w, window)) {
        f(*s, *w);
        return;
    }
    w->other_window_actions.push_back(std::to_string(window) + " " + what);
}

const char* show_name(ShowCommand command) {
    switch (command) {
        case ShowCommand::minimize:
            return "minimize";
        case ShowCommand::show_maximized:
            return "show_maximized";
        case ShowCommand::restore:
            break;
    }
    return "restore";
}

}  // namespace

std::vector<WindowId> top_level_windows() {
    std::vector<WindowId> out;
    for (const auto& b : banners()) out.push_back(b.id);
    auto w = sim::capture_world();
    for (const auto& s : w->windows) {
        if (!s.exists) continue;
        if (w->enumeration_fails_after && out.size() >= *w->enumeration_fails_after) break;
        out.push_back(s.id);
    }
    return out;
}

WindowId shell_window() { return sim::capture_world()->shell_window; }

WindowStyle window_style(WindowId window) {
    if (banner(window)) return WindowStyle{false, true, false, false};
    auto w = sim::capture_world();
    const auto* s = find(*w, window);
    if (s == nullptr) return {};
    return WindowStyle{s->app_window, s->tool_window, s->no_activate, s->owner != 0};
}

bool window_cloaked(WindowId window) {
    auto w = sim::capture_world();
    const auto* s = find(*w, window);
    return s != nullptr && s->cloaked;
}

std::u16string window_title(WindowId window) {
    std::u16string title;
    if (auto b = banner(window)) {
        title = b->title;
    } else {
        auto w = sim::capture_world();
        if (const auto* s = find(*w, window)) title = s->title;
    }
    if (title.size() > 80) title.resize(80);
    return title;
}

std::uint32_t window_process(WindowId window) {
    if (banner(window)) return sim::SIM_OWN_PROCESS;
    auto w = sim::capture_world();
    const auto* s = find(*w, window);
    return s == nullptr ? 0 : s->process;
}

UiThreadId window_thread(WindowId window) {
    if (banner(window)) return 1;
    auto w = sim::capture_world();
    const auto* s = find(*w, window);
    return s == nullptr ? 0 : s->thread;
}

std::uint32_t current_process() { return sim::SIM_OWN_PROCESS; }

std::u16string process_image_path(std::uint32_t process) {
    auto w = sim::capture_world();
    auto it = w->process_paths.find(process);
    return it == w->process_paths.end() ? std::u16string() : it->second.substr(0, 259);
}

WindowId foreground_window_id() {
    std::optional<std::uintptr_t> out;
    sim::with_ui_world([&](sim::UiWorld& w) { out = w.foreground; });
    return out.value_or(0);
}

void show_window(WindowId window, ShowCommand command) {
    act_on(window, show_name(command), [&](sim::SimWindow& s, sim::CaptureWorld&) {
        s.done.emplace_back(show_name(command));
        s.minimised = command == ShowCommand::minimize;
        s.maximised = command == ShowCommand::show_maximized;
    });
}

std::optional<std::uint32_t> place_window(WindowId window, std::int32_t x, std::int32_t y, std::int32_t width,
                                          std::int32_t height) {
    const std::string what = "place " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(width) +
                             "," + std::to_string(height);
    std::optional<std::uint32_t> failed;
    act_on(window, what, [&](sim::SimWindow& s, sim::CaptureWorld& w) {
        failed = w.place_fails_with;
        if (failed) return;
        s.done.push_back(what);
        s.rect = EdgeRect{x, y, x + width, y + height};
    });
    return failed && *failed != 0 ? failed : std::nullopt;
}

bool attach_thread_input(UiThreadId from, UiThreadId to, bool attach) {
    auto w = sim::capture_world();
    w->thread_attachments.push_back(std::string(attach ? "attach " : "detach ") + std::to_string(from) + " " +
                                    std::to_string(to));
    return true;
}

void bring_window_to_top(WindowId) {}

bool set_foreground_window(WindowId window) {
    bool known = false;
    act_on(window, "front", [&](sim::SimWindow& s, sim::CaptureWorld&) {
        s.done.emplace_back("front");
        known = true;
    });
    if (known) sim::with_ui_world([&](sim::UiWorld& w) { w.foreground = static_cast<std::uintptr_t>(window); });
    return known;
}

}  // namespace quill::platform
