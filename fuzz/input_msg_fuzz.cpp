// The viewer's input texts and key names on any bytes: never crashes, a text that reads is one JSON object whose
// "t" names the kind it read as, and a known key name maps to a virtual key the table can give.

#include "input/input_msg.hpp"
#include "input/key_names.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char* kind_word(const quill::input::InputMsg& msg) {
    static const char* const words[] = {"move", "down", "up", "wheel", "key", "text"};
    return words[msg.index()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto msg = quill::input::read_input_msg(text)) {
        auto tree = nlohmann::json::parse(text, nullptr, false);
        if (!tree.is_discarded()) {
            if (!tree.is_object()) std::abort();
            const auto t = tree.find("t");
            if (t == tree.end() || !t->is_string() || t->get<std::string>() != kind_word(*msg)) std::abort();
        }
    }

    if (auto code = quill::input::key_code_for_name(text)) {
        const bool letter = code->vk >= 0x41 && code->vk <= 0x5A;
        const bool digit = code->vk >= 0x30 && code->vk <= 0x39;
        const bool function = code->vk >= 0x70 && code->vk <= 0x87;
        if (code->vk == 0 || ((letter || digit || function) && code->extended)) std::abort();
        // Only "F" names take any length (leading zeros).
        if (text.size() > 12 && text.front() != 'F') std::abort();
    }
    return 0;
}
