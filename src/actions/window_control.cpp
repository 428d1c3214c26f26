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

#include <charconv>
#include <limits>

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

constexpr std::string_view MOVE_EXAMPLE = R"(Example: {"id":"123","x":10,"y":10,"w":800,"h":600}.)";

// A JSON integer, or a JSON string of decimal digits with an optional sign, within signed 64 bits.
std::optional<std::int64_t> integer_value(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // from_chars reads a leading minus itself, never a plus.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<WinOp> op_named(std::string_view op) {
    if (op == "focus") return WinOp::focus;
    if (op == "min") return WinOp::min;
    if (op == "max") return WinOp::max;
    if (op == "restore") return WinOp::restore;
    if (op == "move") return WinOp::move;
    return std::nullopt;
}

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

base::Result<std::int64_t> parse_move_field(const nlohmann::json& parameters, std::string_view key) {
    const std::string name(key);
    auto it = parameters.is_object() ? parameters.find(name) : parameters.end();
    if (!parameters.is_object() || it == parameters.end()) {
        return base::Error("move needs " + name + ". " + std::string(MOVE_EXAMPLE));
    }
    auto value = integer_value(*it);
    if (!value) return base::Error("move " + name + " must be an integer pixel.");
    return *value;
}

base::Result<WinAction> parse_win_action(std::string_view op, const nlohmann::json& parameters) {
    const auto named = op_named(op);
    if (!named) {
        return base::Error(
            "win action must be focus, min, max, restore, or move. There is no launch action. Allow programs stays "
            "off unless it is turned on at http://127.0.0.1:18740.");
    }
    WinAction action;
    action.op = *named;
    const bool object = parameters.is_object();
    if (object) {
        if (auto it = parameters.find("id"); it != parameters.end()) action.id = integer_value(*it);
        if (auto it = parameters.find("title"); it != parameters.end() && it->is_string()) {
            action.title = std::string(base::trim(it->get_ref<const std::string&>()));
        }
    }
    if (base::utf8_scalar_count(action.title) > 80) {
        return base::Error("title is longer than 80 characters. Use a shorter substring, or pass id from GET /windows.");
    }
    if (!action.id && action.title.empty()) {
        return base::Error("Pass id from GET /windows, or title as a substring of the window name.");
    }
    if (action.op != WinOp::move) return action;

    std::int64_t v[4] = {};
    const char* keys[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        auto field = parse_move_field(parameters, keys[i]);
        if (!field) return field.error();
        v[i] = *field;
    }
    if (v[0] < -7680 || v[0] > 7680 || v[1] < -4320 || v[1] > 4320 || v[2] < 16 || v[2] > 7680 || v[3] < 16 ||
        v[3] > 4320) {
        return base::Error("move needs x, y, w, h in pixels of the first screen. w and h are 16 to 7680. " +
                           std::string(MOVE_EXAMPLE));
    }
    action.x = static_cast<std::int32_t>(v[0]);
    action.y = static_cast<std::int32_t>(v[1]);
    action.w = static_cast<std::int32_t>(v[2]);
    action.h = static_cast<std::int32_t>(v[3]);
    return action;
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
