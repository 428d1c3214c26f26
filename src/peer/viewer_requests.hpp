#pragma once
// The data channels a viewer opens, and what the session does with each text that arrives on them.
//
// The stack calls a channel's message handler on its association's strand, one message at a time, so the handler
// never waits: it puts the text into its channel's bounded inbox, and one task per channel takes them in arrival
// order. A full inbox stops the association's reading until there is room, so SCTP's own flow control holds the
// viewer back and nothing is dropped. Input, picture choices and second-picture requests stay in that order
// ("surface" then "focus" must not swap); only files and clipboard requests run as tasks of their own, so that a
// transfer never holds input up. Input that follows a clipboard write of its channel waits for that write, so a
// paste right after a put pastes the text just put. At most two transfers of a session hold file data at once;
// later ones wait in order.

#include "peer/channel_messages.hpp"
#include "peer/rtcp_feedback.hpp"
#include "peer/stream_control.hpp"
#include "peer/viewer_updates.hpp"

#include "input/input_thread.hpp"
#include "rtc/peer_connection.hpp"
#include "state/input_area.hpp"
#include "video/picture_level.hpp"
#include "video/screen_list.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/wait_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quill::peer {

inline constexpr std::size_t INBOX_ROOM = 64;          // texts a channel's inbox holds before reading stops
inline constexpr std::size_t TRANSFERS_AT_ONCE = 2;    // "get" requests holding file data at once
inline constexpr std::size_t REQUESTS_AT_ONCE = 32;    // files and clipboard requests under way per session

// What the channels' handlers share with the session.
struct ChannelContext {
    std::shared_ptr<input::InputThread> input;
    std::shared_ptr<state::LastInputStamp> input_stamp;
    std::shared_ptr<video::ScreenState> screen_state;
    std::shared_ptr<video::PictureSettings> picture_settings;
    std::shared_ptr<std::atomic<bool>> sound_on;
    std::shared_ptr<ChannelSlot> channels;
    std::shared_ptr<StreamControl> streams;
    std::shared_ptr<std::atomic<bool>> main_keyframe_flag;
    std::shared_ptr<LockedLimiter> main_limiter;
    std::uint64_t session_id = 0;
    bool test_viewer = false;
};

// A counting semaphore as a channel of tokens; its waiters are served in arrival order.
struct TokenPool {
    explicit TokenPool(std::size_t count) : TokenPool(base::async::make_channel<int>(count), count) {}
    TokenPool(std::pair<base::async::Sender<int>, base::async::Receiver<int>> made, std::size_t count)
        : tokens(std::move(made.first)), permits(std::move(made.second)) {
        // The channel was made with room for every token.
        for (std::size_t i = 0; i < count; ++i) (void)tokens.try_send(1);
    }
    base::async::Sender<int> tokens;
    base::async::Receiver<int> permits;
};

// The session's channels and the tasks that serve them.
struct ChannelHub {
    ChannelHub(ChannelContext given, boost::asio::any_io_executor runtime)
        : context(std::move(given)), executor(std::move(runtime)) {}
    ChannelContext context;
    boost::asio::any_io_executor executor;
    base::async::CloseSignal stopping;
    base::async::WaitGroup tasks;
    TokenPool transfers{TRANSFERS_AT_ONCE};
    TokenPool requests{REQUESTS_AT_ONCE};
    // The clipboard requests run one after the other in arrival order (a read after a write sees the write, and
    // two writes land in the order sent): each waits for the one before it.
    std::mutex clip_lock;
    std::optional<base::async::CloseSignal> last_clip;
};

std::shared_ptr<ChannelHub> make_channel_hub(ChannelContext context, boost::asio::any_io_executor executor);

// The data-channel hook of the peer connection: every channel the viewer opens is adopted.
void register_data_channel_handler(rtc::PeerConnection& connection, std::shared_ptr<ChannelHub> hub);

// Makes the channel the current one and serves its texts.
void adopt_data_channel(std::shared_ptr<ChannelHub> hub, std::shared_ptr<rtc::DataChannel> channel);

// What one channel's texts pass on to the next, kept by the channel's task: its last clipboard write while that may
// still be under way.
struct ChannelOrder {
    std::optional<base::async::CloseSignal> clip_write;
    // Texts that were in the inbox together share one clock reading for their input stamps, taken when the first
    // input among them is handled (so after all of them came in): how many more texts it may serve, and the reading.
    std::size_t arrived_together = 0;
    std::optional<input::InputArrival> arrived_by;
};

// One text taken from a channel's inbox, in its channel's order (`order` is that channel's and outlives the call).
// Files and clipboard requests are started here and answered by tasks of their own.
boost::asio::awaitable<void> handle_data_channel_message(std::shared_ptr<ChannelHub> hub,
                                                         std::shared_ptr<rtc::DataChannel> channel,
                                                         ChannelOrder& order, std::string text);

// At the session's end, after the connection is closed: no more texts are taken, and every task of the channels
// has ended when this returns.
boost::asio::awaitable<void> stop_channel_hub(std::shared_ptr<ChannelHub> hub);

}  // namespace quill::peer
