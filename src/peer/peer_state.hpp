#pragma once
// What the connection's state changes tell the session loop: a kept wake-up when it comes up, a flag that says it
// is up now, and a kept wake-up when a connected connection drops.

#include "rtc/peer_connection.hpp"
#include "video/frame_slot.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace quill::peer {

struct ConnectionSignals {
    std::shared_ptr<video::WakeHandle> connected_wake = std::make_shared<video::WakeHandle>();
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<video::WakeHandle> dropped_wake = std::make_shared<video::WakeHandle>();
};

// Prints "Quill peer <state>", and on connected asks for a key frame and raises the signals; a drop of a
// connected connection counts toward the live-view drop history of the session.
void log_peer_state(const ConnectionSignals& signals, std::atomic<bool>& main_keyframe_flag, std::uint64_t session_id,
                    rtc::PeerConnectionState state);

}  // namespace quill::peer
