#pragma once
// The viewer's input texts on the data channel and the record one text becomes. A text is one JSON object whose
// "t" names the kind: {"t":"move","x":0.5,"y":0.5}. x and y are fractions of the input area; dy and dx wheel
// notches; b a button (0 left, 1 middle, 2 right); code a key name; s text to type after del Backspaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quill::input {

struct Move {
    double x = 0;
    double y = 0;
};

struct Down {
    double x = 0;
    double y = 0;
    std::uint8_t b = 0;
};

struct Up {
    double x = 0;
    double y = 0;
    std::uint8_t b = 0;
};

struct Wheel {
    double x = 0;
    double y = 0;
    double dy = 0;
    double dx = 0;
};

struct Key {
    std::string code;
    bool down = false;
};

struct Text {
    std::string s;
    std::uint32_t del = 0;
};

using InputMsg = std::variant<Move, Down, Up, Wheel, Key, Text>;

// One data-channel text as an input message, read strictly: one object and nothing after it, "t" one of the six
// words, no key twice, required fields present, no null, numbers as numbers and "b" and "del" as integers in
// range; other keys are skipped. Nothing when the text is no message: the caller drops it without a word.
std::optional<InputMsg> read_input_msg(std::string_view text);

}  // namespace quill::input
