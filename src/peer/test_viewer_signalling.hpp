#pragma once
// The bridge behind a test copy's /watch/signal: one viewer session named "watch" per WebSocket, whose signalling
// texts go both ways unchanged. The session is started through the website side's viewer-session start, which the
// composition root hands in (peer sits below it), so the texts pass the same tagger as a website viewer's and carry
// "viewer":"watch".

#include "state/peer_session_settings.hpp"

#include "base/http/websocket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace quill::state {
struct PublicState;
}

namespace quill::peer {

// A started test-viewer session: the sending end of its inbound signalling queue, which also holds the session;
// dropping it stops the session.
using TestViewerInbound = std::shared_ptr<state::TextSender>;
// Starts a viewer session "watch" in test mode (no router mapping, relay off, no relay servers) whose tagged texts
// go into `outbox`.
using StartTestViewerSession = std::function<TestViewerInbound(boost::asio::any_io_executor executor,
                                                               state::TextSender outbox)>;
// Runs until the socket ends or the session does. With sharing off, or with no `start` (a copy that is not a test
// copy), the socket is closed at once.
boost::asio::awaitable<void> test_viewer_signalling(StartTestViewerSession start,
                                                    std::shared_ptr<base::http::WebSocket> socket,
                                                    std::shared_ptr<state::PublicState> state);

}  // namespace quill::peer
