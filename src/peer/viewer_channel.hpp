#pragma once
// The viewer channel's part of one peer session: the data-channel handler registered at set-up, the sound thread,
// caret watch and update task started after the answer, and their end in the session's order.

#include "peer/viewer_requests.hpp"
#include "peer/offer_answer.hpp"
#include "peer/peer_services.hpp"
#include "peer/viewer_updates.hpp"

#include "video/main_picture.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace quill::peer {

struct ViewerChannelRun {
    PeerServices services;
    std::shared_ptr<ChannelSlot> channels = std::make_shared<ChannelSlot>();
    std::shared_ptr<std::atomic<bool>> sound_on = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ChannelHub> hub;
    // After the answer.
    std::shared_ptr<std::atomic<bool>> session_closed;
    std::shared_ptr<std::atomic<bool>> updates_stop;
    std::optional<std::thread> sound_thread;
    std::optional<CaretWatchHandle> caret;
};

// Set-up: the stream control gets the main picture's area, the input area and the picture settings, and the
// data-channel handler is registered with the session's shares.
struct ViewerChannelShares {
    std::shared_ptr<input::InputThread> input;
    const video::CaptureSubscription* capture = nullptr;
    std::shared_ptr<state::InputArea> input_area;
    std::shared_ptr<StreamControl> streams;
    std::shared_ptr<std::atomic<bool>> main_keyframe_flag;
    std::shared_ptr<LockedLimiter> main_limiter;
    std::uint64_t session_id = 0;
    bool test_viewer = false;
};
void start_viewer_channel(ViewerChannelRun& run, rtc::PeerConnection& connection,
                          boost::asio::any_io_executor executor, const ViewerChannelShares& shares);

// After the answer: the sound thread, the caret watch and the update task. An error when the sound thread cannot
// be made.
base::Result<void> start_viewer_workers(ViewerChannelRun& run, boost::asio::any_io_executor executor,
                                        const SessionTracks& tracks, const video::CaptureSubscription& capture);

// The end before the connection is closed: the update task stops, the session is marked closed, the caret watch
// and the sound thread are joined (on the blocking pool).
boost::asio::awaitable<void> end_viewer_workers(ViewerChannelRun& run);

// The end after the connection is closed: the channels' tasks are over when this returns.
boost::asio::awaitable<void> end_viewer_channel(ViewerChannelRun& run);

}  // namespace quill::peer
