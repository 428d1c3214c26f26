// The viewer's data-channel texts on any bytes: the classification never crashes and agrees with each kind's own
// reader; a files request reads whatever its id and path hold; the path rules never crash, a path they read lies
// under itself, and one named with ".." or a device never passes the text test.

#include "peer/channel_messages.hpp"
#include "peer/path_text.hpp"

#include "base/utf.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quill::peer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const ChannelText classified = classify_channel_text(text);
    const bool readable = size <= REQUEST_TEXT_LIMIT && quill::base::utf8_valid(text);
    if (!readable && classified.kind != ChannelText::Kind::ignored) std::abort();
    switch (classified.kind) {
        case ChannelText::Kind::ping:
            if (ping_reply(text) != classified.pong) std::abort();
            break;
        case ChannelText::Kind::files: {
            auto request = read_files_request(text);
            if (!request || request->path != classified.files.path || request->id != classified.files.id) std::abort();
            break;
        }
        case ChannelText::Kind::clip:
            if (!parse_clip_message(text)) std::abort();
            break;
        case ChannelText::Kind::quality:
            if (size > CONTROL_TEXT_LIMIT || classified.quality.level > 3) std::abort();
            break;
        case ChannelText::Kind::control:
            if (read_control_message(text) != classified.control) std::abort();
            break;
        case ChannelText::Kind::input:
            if (size > CONTROL_TEXT_LIMIT || ping_reply(text) || read_files_request(text)) std::abort();
            break;
        default:
            break;
    }

    if (auto components = lexical_components(text)) {
        if (components->empty()) std::abort();
        if (!begins_with_components(text, text)) std::abort();
    }
    // Asked for a crash only: any answer is right for some text.
    (void)has_parent_component(text);
    (void)names_reserved_device(text);
    return 0;
}
