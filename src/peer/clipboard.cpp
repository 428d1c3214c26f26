#include "peer/clipboard.hpp"

#include "peer/channel_messages.hpp"
#include "platform/clipboard.hpp"

#include "base/utf.hpp"

#include <nlohmann/json.hpp>

namespace quill::peer {

std::string get_clipboard_text() { return platform::get_clipboard_text(CLIP_CHARACTERS); }

std::string clip_reply(std::string_view text) {
    const nlohmann::json reply{{"s", std::string(base::utf8_prefix(text, CLIP_CHARACTERS))}, {"t", "clip"}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool set_clipboard_text(std::string_view text) {
    return platform::set_clipboard_text(base::utf8_prefix(text, CLIP_CHARACTERS));
}

}  // namespace quill::peer
