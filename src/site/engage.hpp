#pragma once
// A viewer let in ("engage") and let go ("release") inside a website session.

#include "site/viewer_session.hpp"
#include "site/website_session.hpp"

#include "state/ice_server.hpp"
#include "state/peer_session_settings.hpp"
#include "state/saved.hpp"

#include "base/error.hpp"
#include "base/named_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill::state {
struct PublicState;
}

namespace quill::site {

using RelayServers = base::NamedLock<std::vector<state::IceServer>>;

// What engage and release work on: the website session's own values.
struct SessionViewers {
    std::shared_ptr<state::PublicState> state;
    state::Saved snapshot;
    boost::asio::any_io_executor executor;
    state::TextSender outbox;
    // Sends one text to the website now.
    std::function<boost::asio::awaitable<base::Result<void>>(std::string)> send;
    std::unordered_map<std::string, ViewerSessionHandle> viewer_sessions;
    std::shared_ptr<RelayServers> relay_servers = std::make_shared<RelayServers>("turn", std::vector<state::IceServer>{});
    // What the session was handed: the peer session each viewer runs, the desktop-action handler.
    SessionOptions options;
};

// {"type":"armed","viewer":...} and {"type":"release","viewer":...}.
std::string armed_text(const std::string& viewer);
std::string release_text(const std::string& viewer);

// Lets the viewer in, or declines with "release". Fails only when "armed" cannot be sent.
boost::asio::awaitable<base::Result<void>> handle_engage(SessionViewers& session, const std::string& viewer);
// Stops the viewer's peer session; the last viewer gone closes the router port.
boost::asio::awaitable<void> handle_release(SessionViewers& session, const std::string& viewer);

// The line an engage prints about the relay servers it passes on (none with relay off).
std::optional<std::string> engage_relay_line(bool relay, const std::vector<state::IceServer>& servers);

}  // namespace quill::site
