#include "peer/peer_state.hpp"

#include "video/video_switches.hpp"

#include "base/output.hpp"

namespace quill::peer {

void log_peer_state(const ConnectionSignals& signals, std::atomic<bool>& main_keyframe_flag, std::uint64_t session_id,
                    rtc::PeerConnectionState state) {
    base::out_line("Quill peer " + std::string(rtc::peer_connection_state_name(state)));
    switch (state) {
        case rtc::PeerConnectionState::Connected:
            main_keyframe_flag.store(true);  // the first picture on a fresh connection is a key frame
            signals.connected->store(true);
            signals.connected_wake->notify();
            break;
        case rtc::PeerConnectionState::Disconnected:
        case rtc::PeerConnectionState::Failed:
            if (signals.connected->exchange(false)) video::note_live_view_drop(session_id);
            signals.dropped_wake->notify();
            break;
        default:
            break;
    }
}

}  // namespace quill::peer
