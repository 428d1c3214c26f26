#include "state/peer_session_settings.hpp"

#include <limits>

namespace quill::state {

std::pair<TextSender, TextReceiver> make_text_queue() {
    return base::async::make_channel<std::string>(std::numeric_limits<std::size_t>::max());
}

}  // namespace quill::state
