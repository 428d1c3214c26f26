#pragma once
// One viewer's peer session beside the website session: its settings, the queues that join the two, and the
// tagging task that names the viewer on every text the peer session writes.

#include "site/viewer_tag.hpp"
#include "state/peer_session_settings.hpp"
#include "state/port_mapping.hpp"

#include "base/async/close_signal.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quill::site {

// The UDP port that a router mapping forwards to the peer sessions.
inline constexpr std::uint16_t MAPPED_UDP_PORT = 18741;

// The body of a peer session, handed down in the website session's options.
using PeerSessionRunner = std::function<boost::asio::awaitable<base::Result<void>>(state::PeerSessionSettings)>;

// The body while the peer-session module is not part of this build: it takes the viewer's signalling and drops
// it, until its queue closes.
boost::asio::awaitable<base::Result<void>> drop_signalling(state::PeerSessionSettings settings);

// The website session's hold on one viewer's peer session. Dropping it stops the peer session at its next wait,
// then closes the viewer's inbound queue.
class ViewerSessionHandle {
public:
    ViewerSessionHandle(state::TextSender inbound, base::async::CloseSignal task);
    ViewerSessionHandle(ViewerSessionHandle&& other) noexcept;
    ViewerSessionHandle& operator=(ViewerSessionHandle&& other) noexcept;
    ViewerSessionHandle(const ViewerSessionHandle&) = delete;
    ViewerSessionHandle& operator=(const ViewerSessionHandle&) = delete;
    ~ViewerSessionHandle();

    state::TextSender& inbound() { return *inbound_; }

private:
    void stop();

    std::optional<state::TextSender> inbound_;
    std::optional<base::async::CloseSignal> task_;
};

// The settings a peer session gets: the built-in STUN list; in test mode no relay and no mapping; otherwise the
// relay switch and, with a router mapping, its external address and the mapped port.
state::PeerSessionSettings make_peer_session_settings(const std::optional<state::PortMapping>& mapping,
                                                      bool relay_allowed, std::vector<state::IceServer> relay_servers,
                                                      bool test_mode, state::TextReceiver inbound,
                                                      state::TextSender outbound);

// Starts the viewer's peer session (run by `runner`) and its tagging task on the executor and gives the handle.
// Waits for nothing.
ViewerSessionHandle start_viewer_session(boost::asio::any_io_executor executor, PeerSessionRunner runner,
                                         const std::optional<state::PortMapping>& mapping, state::TextSender outbox,
                                         const std::string& viewer, bool relay_allowed,
                                         std::vector<state::IceServer> relay_servers, bool test_mode);

// Until the outbound queue or the outbox closes: each text with "viewer" added when it has none, keys in
// ascending byte order, into the outbox. A text that is not JSON goes on as {"viewer":<viewer>}.
boost::asio::awaitable<void> tag_viewer_messages(std::string viewer, state::TextReceiver outbound,
                                                 state::TextSender outbox);

}  // namespace quill::site
