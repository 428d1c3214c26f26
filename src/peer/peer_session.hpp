#pragma once
// One viewer's peer session: set up the connection, answer the viewer's first offer, then send the pictures and
// follow the viewer's signalling until its queue closes or the session is cancelled, and end in a fixed order.

#include "peer/peer_services.hpp"
#include "state/peer_session_settings.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>

namespace quill::peer {

// Counters every session feeds; they only grow. The sent frames and bytes of the main picture are the picture
// loop's (video::MAIN_FRAMES_SENT), which reads them for its statistics.
inline std::atomic<std::uint64_t> NEXT_SESSION_ID{0};
inline std::atomic<std::uint64_t> NEXT_VIEWER_KEY{0};
// A session with the router mapping holds its one UDP port until it ends.
inline std::atomic<bool> MAPPED_PORT_CLAIMED{false};

// `services` are what the session calls of the modules above it (caret, windows, agents, loss window).
boost::asio::awaitable<base::Result<void>> run_peer_session(PeerServices services, state::PeerSessionSettings settings);

}  // namespace quill::peer
