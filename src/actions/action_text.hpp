#pragma once
// Text helpers of the action language's parameters: the UI tree's trim of white space, ASCII lower-casing, a
// decimal count with an optional "+", and the UI roles' names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::actions {

bool is_space(char32_t c);
std::string trim(std::string_view text);
std::string ascii_lower(std::string_view text);
// A decimal number with an optional leading "+", within `limit`; nothing on any other text or on overflow.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t limit);
// The role word of a UI Automation control type; empty for a type that is not listed.
std::string_view role_name(std::int32_t control_type);

}  // namespace quill::actions
