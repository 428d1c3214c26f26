#pragma once
// Key names as browsers report a key's code ("KeyA", "Digit1", "F5", "ArrowLeft", "ControlRight"...), mapped to a
// Windows virtual key and whether it is sent with the extended flag. Only the keys a viewer's keyboard and the
// key chords need are known.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quill::input {

struct KeyCode {
    std::uint16_t vk = 0;
    bool extended = false;
    friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

// Exact and case-sensitive; nothing for a name the table does not know.
std::optional<KeyCode> key_code_for_name(std::string_view name);

}  // namespace quill::input
