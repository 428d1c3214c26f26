#include "peer/peer_services.hpp"

namespace quill::peer {

CaretWatchHandle no_caret_watch(std::shared_ptr<std::atomic<bool>>) {
    return {[](std::uint64_t&) { return std::optional<std::string>(); }, [] {}};
}

std::optional<std::string> no_windows_message(std::uint64_t&) { return std::nullopt; }

void no_window_focus(std::int64_t) {}

AgentsText no_agents_message() { return {R"({"cursors":[],"t":"agents"})", 0, false}; }

}  // namespace quill::peer
