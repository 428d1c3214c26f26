#pragma once
// The viewer kept informed: every 8 ms one task looks at the records other parts keep (screen, caret, encoder,
// cursor, agents, and every 250 ticks the window list) and sends a text on the current data channel for each one
// that changed since it last sent one.

#include "peer/peer_services.hpp"

#include "rtc/sctp_transport.hpp"
#include "base/async/session_clock.hpp"
#include "video/cursor_state.hpp"
#include "video/picture_level.hpp"
#include "video/screen_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quill::peer {

// The session's current data channel: the newest one the viewer opened.
struct ChannelSlot {
    std::mutex lock;
    std::shared_ptr<rtc::DataChannel> channel;
};

struct UpdateSources {
    std::shared_ptr<std::atomic<bool>> stop;  // the session's end sets it
    std::shared_ptr<ChannelSlot> channels;
    std::shared_ptr<video::ScreenState> screen_state;
    std::function<std::optional<std::string>(std::uint64_t&)> caret_message;
    std::shared_ptr<video::EncoderInfo> encoder_info;
    std::shared_ptr<video::CursorState> cursor_state;
    std::function<AgentsText()> agent_cursors_message;
    std::function<std::optional<std::string>(std::uint64_t&)> wins_message;
    // The ticks' clock: tests move it themselves.
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
};

boost::asio::awaitable<void> send_viewer_updates(UpdateSources sources);

// {"t":"pic","n":LEVEL,"fps":FPS} when the encoder's generation moved past `last_generation`.
std::optional<std::string> pic_message(video::EncoderInfo& info, std::uint64_t& last_generation);

// {"t":"cur",...} when the cursor changed (a settling change counts 8 ms after it), or every 250 ms while shown.
std::optional<std::string> cursor_message(video::CursorState& cursor, std::uint64_t& last_counter,
                                          std::chrono::steady_clock::time_point now);

}  // namespace quill::peer
