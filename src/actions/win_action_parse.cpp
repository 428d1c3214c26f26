// The "win" request's parameter reader. It touches no window, so the fuzz build takes it on its own.

#include "actions/window_control.hpp"

#include "base/unicode.hpp"
#include "base/utf.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace quill::actions {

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

}  // namespace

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

}  // namespace quill::actions
