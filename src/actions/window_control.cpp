#include "actions/window_control.hpp"

#include "actions/program_windows.hpp"
#include "actions/window_filter.hpp"
#include "base/async/run_blocking.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "platform/window_control.hpp"
#include "platform/window_picture.hpp"
#include "platform/window_state.hpp"
#include "video/screen_list.hpp"

#include <nlohmann/json.hpp>


namespace quill::actions {

namespace detail {

bool passes_style(platform::WindowId window) {
    const platform::WindowStyle style = platform::window_style(window);
    if (style.app_window) return true;
    return !style.tool_window && !style.no_activate && !style.owned;
}

std::optional<std::string> listed_title(platform::WindowId window) {
    const std::u16string raw = platform::window_title(window);
    if (raw.empty()) return std::nullopt;
    const std::string decoded = base::utf16_to_utf8_lossy(raw);
    const std::string_view trimmed = base::trim(decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(base::utf8_prefix(trimmed, 80));
}

}  // namespace detail

namespace {

platform::WindowId window_id(std::int64_t handle) { return static_cast<platform::WindowId>(handle); }

}  // namespace

bool is_own_window(platform::WindowId window) {
    return platform::window_process(window) == platform::current_process();
}

std::string process_name_of(std::uint32_t process) {
    if (process == 0) return {};
    const std::string path = base::utf16_to_utf8_lossy(platform::process_image_path(process));
    if (path.empty()) return {};
    const std::size_t cut = path.find_last_of("\\/");
    const std::string_view name = cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
    return std::string(base::utf8_prefix(name, 48));
}

std::pair<std::int32_t, std::int32_t> first_screen_origin() {
    const auto screens = video::enumerate_screens();
    if (screens.empty()) return {0, 0};
    return {screens.front().x, screens.front().y};
}

std::vector<WindowInfo> list_windows() {
    std::vector<WindowInfo> out;
    const platform::WindowId shell = platform::shell_window();
    const std::uint32_t own = platform::current_process();
    const platform::WindowId foreground = platform::foreground_window_id();
    std::optional<std::pair<std::int32_t, std::int32_t>> origin;
    for (const platform::WindowId window : platform::top_level_windows()) {
        if (out.size() >= MOST_LISTED_WINDOWS) break;
        if (!platform::window_visible(window)) continue;
        if (window == shell) continue;
        if (!detail::passes_style(window)) continue;
        if (platform::window_cloaked(window)) continue;
        auto title = detail::listed_title(window);
        if (!title) continue;
        const std::uint32_t process = platform::window_process(window);
        if (process == own) continue;
        const auto rect = platform::window_rect(window);
        if (!rect) continue;
        if (!origin) origin = first_screen_origin();
        out.push_back(WindowInfo{static_cast<std::int64_t>(window), std::move(*title), process_name_of(process),
                                 static_cast<std::int32_t>(std::int64_t{rect->left} - origin->first),
                                 static_cast<std::int32_t>(std::int64_t{rect->top} - origin->second),
                                 static_cast<std::int32_t>(std::int64_t{rect->right} - rect->left),
                                 static_cast<std::int32_t>(std::int64_t{rect->bottom} - rect->top),
                                 window == foreground});
    }
    return out;
}

nlohmann::json window_items_json(const std::vector<WindowInfo>& windows) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& w : windows) {
        items.push_back(nlohmann::json{{"f", w.focused ? 1 : 0}, {"h", w.height}, {"id", std::to_string(w.handle)},
                                       {"p", w.process}, {"t", w.title}, {"w", w.width}, {"x", w.x}, {"y", w.y}});
    }
    return items;
}

std::vector<WindowInfo> windows_matching_title(const std::vector<WindowInfo>& windows, std::string_view lowered) {
    std::vector<WindowInfo> out;
    for (const auto& w : windows)
        if (base::ascii_lowered(w.title).find(lowered) != std::string::npos) out.push_back(w);
    return out;
}

base::Result<std::string> run_window_action(const WinAction& action) {
    platform::WindowId target = 0;
    if (action.id) {
        target = window_id(*action.id);
        // Any window of the computer may be named, but never one of this program's own: a bot must not hide the
        // control banner or push the viewer prompt off the screen.
        if (target == 0 || !platform::window_exists(target) || is_own_window(target)) {
            return base::Error(std::string(NOT_A_WINDOW));
        }
    } else {
        const std::string lowered = base::ascii_lowered(action.title);
        const auto matches = windows_matching_title(list_windows(), lowered);
        if (matches.empty()) {
            return base::Error("No window title contains that text. Call GET /windows and pass id or a shorter title.");
        }
        if (matches.size() >= 4 && action.op != WinOp::focus) {
            return base::Error("title matches " + std::to_string(matches.size()) +
                               " windows. Pass id from GET /windows so the right one is used.");
        }
        const WindowInfo* chosen = &matches.front();
        for (const auto& m : matches) {
            if (m.focused) {
                chosen = &m;
                break;
            }
        }
        target = window_id(chosen->handle);
    }

    switch (action.op) {
        case WinOp::focus:
            focus_window(target);
            break;
        case WinOp::min:
            platform::show_window(target, platform::ShowCommand::minimize);
            break;
        case WinOp::max:
            platform::show_window(target, platform::ShowCommand::show_maximized);
            break;
        case WinOp::restore:
            platform::show_window(target, platform::ShowCommand::restore);
            break;
        case WinOp::move: {
            if (platform::window_minimised(target)) platform::show_window(target, platform::ShowCommand::restore);
            const auto [ox, oy] = first_screen_origin();
            const auto failed = platform::place_window(target, static_cast<std::int32_t>(std::int64_t{ox} + action.x),
                                                       static_cast<std::int32_t>(std::int64_t{oy} + action.y),
                                                       action.w, action.h);
            if (failed) return base::Error("That window could not be moved. Call GET /windows and try the id again.");
            break;
        }
    }
    return base::ok(std::string("ok"));
}

boost::asio::awaitable<base::Result<std::string>> window_action_task(WinAction action) {
    auto job = [action] { return run_window_action(action); };
    auto result = co_await base::async::run_blocking(std::move(job));
    co_return result;
}

bool wait_probe_window(std::string_view text) {
    const std::string lowered = base::ascii_lowered(base::trim(text));
    if (lowered.empty()) return false;
    for (const auto& w : list_windows())
        if (base::ascii_lowered(w.title).find(lowered) != std::string::npos) return true;
    return false;
}

}  // namespace quill::actions
