#pragma once
// Window control for bots: the list of the computer's top-level windows (the "windows" action, the "win" action's
// title search and the wait on a window), and the "win" actions focus, min, max, restore and move. The windows of
// this program itself are never listed and never acted on. Blocking user-interface calls: run on the blocking
// pool.

#include "base/error.hpp"
#include "platform/ui_windows.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::actions {

struct WindowInfo {
    std::int64_t handle = 0;
    std::string title;    // 1 to 80 characters, trimmed
    std::string process;  // the executable's file name, 0 to 48 characters; empty when unreadable
    std::int32_t x = 0;   // relative to the first screen's top-left corner
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool focused = false;
    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

enum class WinOp : std::uint8_t { focus, min, max, restore, move };

struct WinAction {
    std::optional<std::int64_t> id;
    std::string title;
    WinOp op = WinOp::focus;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    friend bool operator==(const WinAction&, const WinAction&) = default;
};

inline constexpr std::size_t MOST_LISTED_WINDOWS = 40;
inline constexpr std::string_view NOT_A_WINDOW = "That id is not a window. Call GET /windows and use an id from the list.";

std::vector<WindowInfo> list_windows();
std::string process_name_of(std::uint32_t process);
std::pair<std::int32_t, std::int32_t> first_screen_origin();
nlohmann::json window_items_json(const std::vector<WindowInfo>& windows);

// The "win" request's op and parameters object, checked in the documented order.
base::Result<WinAction> parse_win_action(std::string_view op, const nlohmann::json& parameters);
base::Result<std::int64_t> parse_move_field(const nlohmann::json& parameters, std::string_view key);

// "ok", or the sentence of why nothing was done.
base::Result<std::string> run_window_action(const WinAction& action);
boost::asio::awaitable<base::Result<std::string>> window_action_task(WinAction action);

// The windows whose title, A to Z folded, contains `lowered` (already folded).
std::vector<WindowInfo> windows_matching_title(const std::vector<WindowInfo>& windows, std::string_view lowered);
bool wait_probe_window(std::string_view text);

// A window of this program's own process (its banner, its prompts): never a target.
bool is_own_window(platform::WindowId window);

}  // namespace quill::actions
