#pragma once
// The wait action (until a window title, an element name or a text on the screen appears or leaves, probing
// again and again on the services' clock) and the clip action (the clipboard's text, read or written).

#include "actions/action_services.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quill::actions {

inline constexpr std::uint64_t WAIT_SECONDS_LIMIT = 30;
inline constexpr std::uint64_t WAIT_SECONDS_DEFAULT = 5;
inline constexpr std::size_t WAIT_TEXT_CHARACTERS = 80;
inline constexpr std::chrono::milliseconds WAIT_POLL{250};
inline constexpr std::chrono::milliseconds WAIT_POLL_TEXT{700};

struct WaitCondition {
    std::string condition;  // "win:", "el:" or "text:" and the value as given
    std::uint64_t seconds = WAIT_SECONDS_DEFAULT;
    bool gone = false;
    friend bool operator==(const WaitCondition&, const WaitCondition&) = default;
};

base::Result<WaitCondition> parse_wait_condition(std::string_view win, std::string_view el, std::string_view text,
                                                 std::string_view gone, std::string_view t);
// The kind and the value, split at the first ":".
std::pair<std::string, std::string> split_wait_condition(const std::string& condition);
// The probe of the kind: "text" OCR, "el" the UI tree, any other a window title.
bool wait_probe_task(const ActionServices& services, const std::string& kind, const std::string& value);
bool set_clipboard_task(const std::string& text);

boost::asio::awaitable<std::string> wait_action(SharedActionServices services, std::string id, nlohmann::json params);
boost::asio::awaitable<std::string> clip_action(std::string id, nlohmann::json params);

}  // namespace quill::actions
