#include "input/key_names.hpp"

#include <array>
#include <utility>

namespace quill::input {
namespace {

struct NamedKey {
    std::string_view name;
    KeyCode code;
};

// The arrows, the navigation block, the right-hand Control and Alt and the keypad's Enter are extended keys; the
// Windows keys are not.
constexpr std::array<NamedKey, 35> NAMED_KEYS{{
    {"Tab", {0x09, false}},          {"End", {0x23, true}},           {"Home", {0x24, true}},
    {"Enter", {0x0D, false}},        {"Space", {0x20, false}},        {"Minus", {0xBD, false}},
    {"Equal", {0xBB, false}},        {"Quote", {0xDE, false}},        {"Comma", {0xBC, false}},
    {"Slash", {0xBF, false}},        {"Escape", {0x1B, false}},       {"PageUp", {0x21, true}},
    {"Insert", {0x2D, true}},        {"Delete", {0x2E, true}},        {"Period", {0xBE, false}},
    {"ArrowUp", {0x26, true}},       {"AltLeft", {0xA4, false}},      {"PageDown", {0x22, true}},
    {"AltRight", {0xA5, true}},      {"MetaLeft", {0x5B, false}},     {"Backspace", {0x08, false}},
    {"ArrowLeft", {0x25, true}},     {"ArrowDown", {0x28, true}},     {"ShiftLeft", {0xA0, false}},
    {"MetaRight", {0x5C, false}},    {"Backslash", {0xDC, false}},    {"Semicolon", {0xBA, false}},
    {"Backquote", {0xC0, false}},    {"ArrowRight", {0x27, true}},    {"ShiftRight", {0xA1, false}},
    {"NumpadEnter", {0x0D, true}},   {"ControlLeft", {0xA2, false}},  {"BracketLeft", {0xDB, false}},
    {"ControlRight", {0xA3, true}},  {"BracketRight", {0xDD, false}},
}};

// The number after "F": an unsigned 16-bit decimal with an optional single "+", leading zeros allowed.
std::optional<std::uint32_t> function_key_number(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<KeyCode> key_code_for_name(std::string_view name) {
    if (name.size() == 4 && name.starts_with("Key")) {
        const char letter = name[3];
        if (letter < 'A' || letter > 'Z') return std::nullopt;
        return KeyCode{static_cast<std::uint16_t>(letter), false};
    }
    if (name.size() == 6 && name.starts_with("Digit")) {
        const char digit = name[5];
        if (digit < '0' || digit > '9') return std::nullopt;
        return KeyCode{static_cast<std::uint16_t>(digit), false};
    }
    if (name.starts_with("F")) {
        auto number = function_key_number(name.substr(1));
        if (!number || *number == 0 || *number > 24) return std::nullopt;
        return KeyCode{static_cast<std::uint16_t>(0x70 + *number - 1), false};
    }
    for (const auto& key : NAMED_KEYS)
        if (key.name == name) return key.code;
    return std::nullopt;
}

}  // namespace quill::input
