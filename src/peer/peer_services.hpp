#pragma once
// What a peer session calls of the modules above it, handed down by the composition root with the program's input
// lock. Each function entry starts as the visible default of a build without that module: no caret, no program
// windows, no agents.

#include "peer/test_viewer.hpp"

#include "base/async/session_clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quill::input {
class InputLock;
}

namespace quill::peer {

// A running caret watch: its message builder over the watch's state and its stop (the caller sets the session's
// closed flag first; the stop waits for the watch's thread).
struct CaretWatchHandle {
    std::function<std::optional<std::string>(std::uint64_t& last_generation)> message;
    std::function<void()> stop;
};

// The agents' cursors text, the registry's change count and whether any agent shows a cursor.
struct AgentsText {
    std::string text;
    std::uint64_t change_count = 0;
    bool any_cursor = false;
};

CaretWatchHandle no_caret_watch(std::shared_ptr<std::atomic<bool>> session_closed);
std::optional<std::string> no_windows_message(std::uint64_t& last_hash);
void no_window_focus(std::int64_t window);
AgentsText no_agents_message();

struct PeerServices {
    // The program's one input lock, which the viewer's injector asks before every record it sends. Required: the
    // lock outlives the session.
    input::InputLock* input_lock = nullptr;
    std::function<CaretWatchHandle(std::shared_ptr<std::atomic<bool>>)> start_caret_watch = no_caret_watch;
    std::function<std::optional<std::string>(std::uint64_t&)> wins_message = no_windows_message;
    std::function<void(std::int64_t)> focus_window = no_window_focus;
    std::function<AgentsText()> agent_cursors_message = no_agents_message;
    // The clock of the session's timers (the relay decision, the viewer updates' ticks); tests move their own.
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
    // This computer's addresses, which a test viewer's session confines itself to; the program hands in the set its
    // page's guard shares.
    std::shared_ptr<TestViewerAddresses> test_addresses = std::make_shared<TestViewerAddresses>();
};

}  // namespace quill::peer
