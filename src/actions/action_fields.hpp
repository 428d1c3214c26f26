#pragma once
// Reading a request's parameters: a key's value, its string or the empty text, its number; the text limits.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quill::actions {

// The longest text of one type action or step, in characters, and of a key or combo, in bytes.
inline constexpr std::size_t TYPE_TEXT_CHARACTERS = 500;
inline constexpr std::size_t KEY_TEXT_BYTES = 32;

// The value as a double when it is present and a JSON number.
std::optional<double> is_json_number(const nlohmann::json* value);
// The key's value in an object, or null when the object has no such key (or is no object).
const nlohmann::json* find_key(const nlohmann::json& object, std::string_view key);
// The key's string, or the empty text when it is absent or not a string.
std::string string_or_empty(const nlohmann::json& object, std::string_view key);

}  // namespace quill::actions
