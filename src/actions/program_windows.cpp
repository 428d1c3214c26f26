#include "actions/program_windows.hpp"

#include "actions/window_filter.hpp"
#include "platform/window_control.hpp"
#include "platform/window_picture.hpp"
#include "platform/window_state.hpp"
#include "video/window_stream.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quill::actions {

std::vector<ProgramWindow> list_program_windows() {
    std::vector<ProgramWindow> out;
    const platform::WindowId shell = platform::shell_window();
    const std::uint32_t own = platform::current_process();
    for (const platform::WindowId window : platform::top_level_windows()) {
        if (out.size() >= 40) break;
        if (!platform::window_visible(window)) continue;
        if (window == shell) continue;
        if (!detail::passes_style(window)) continue;
        if (platform::window_cloaked(window)) continue;
        const auto rect = platform::window_rect(window);
        if (!rect || std::int64_t{rect->right} - rect->left < 16 || std::int64_t{rect->bottom} - rect->top < 16) continue;
        auto title = detail::listed_title(window);
        if (!title) continue;
        if (platform::window_process(window) == own) continue;
        out.push_back(ProgramWindow{static_cast<std::int64_t>(window), std::move(*title)});
    }
    return out;
}

bool is_program_window(platform::WindowId window) {
    if (window == 0) return false;
    const auto list = list_program_windows();
    const bool listed = std::any_of(list.begin(), list.end(), [&](const ProgramWindow& p) {
        return static_cast<platform::WindowId>(p.handle) == window;
    });
    return listed && platform::window_exists(window);
}

void focus_window(platform::WindowId window) {
    if (!is_program_window(window)) return;
    if (platform::window_minimised(window)) platform::show_window(window, platform::ShowCommand::restore);
    const platform::WindowId foreground = platform::foreground_window_id();
    if (foreground == window) return;
    const platform::UiThreadId mine = platform::current_ui_thread();
    platform::UiThreadId theirs = 0;
    bool attached = false;
    if (foreground != 0) {
        theirs = platform::window_thread(foreground);
        if (theirs != 0 && theirs != mine) attached = platform::attach_thread_input(mine, theirs, true);
    }
    platform::bring_window_to_top(window);
    (void)platform::set_foreground_window(window);  // the action reports the window in front afterwards
    if (attached) (void)platform::attach_thread_input(mine, theirs, false);  // the threads part when either ends
}

std::optional<std::string> wins_message(std::uint64_t& last) {
    std::string text = R"({"t":"wins","items":[)";
    bool first = true;
    for (const auto& w : list_program_windows()) {
        if (!first) text += ',';
        first = false;
        text += R"({"id":)" + std::to_string(w.handle) + R"(,"title":)" +
                nlohmann::json(w.title).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    }
    text += "]}";
    std::uint64_t v = 0;
    for (const unsigned char byte : text) v = v * 131 + byte;
    if (v == last) return std::nullopt;
    last = v;
    return text;
}

void register_program_window_check() { video::set_program_window_check(&is_program_window); }

}  // namespace quill::actions
