#include "site/engage.hpp"

#include "site/ice_servers.hpp"

#include "router/router_port.hpp"
#include "shell/banner.hpp"
#include "shell/viewer_prompt.hpp"
#include "state/public_state.hpp"

#include "base/async/run_blocking.hpp"
#include "base/json/write.hpp"
#include "base/output.hpp"

#include <nlohmann/json.hpp>

namespace quill::site {

namespace asio = boost::asio;

namespace {

std::string viewer_message(const char* type, const std::string& viewer) {
    nlohmann::json message = {{"type", type}, {"viewer", viewer}};
    return base::json::write_compact(message);
}

bool read_switch(state::PublicState& state, bool state::Saved::*field) { return (*state::lock_saved(state)).*field; }

asio::awaitable<bool> viewer_prompt_says_yes() {
    auto ask = [] { return shell::ask_viewer_prompt(); };
    auto answer = co_await base::async::run_blocking(std::move(ask));
    co_return answer && *answer;
}

// A decline is one "release" to the website; a failed send shows on the next read.
asio::awaitable<void> decline(SessionViewers& session, const std::string& viewer) {
    std::string release = release_text(viewer);
    auto sent = co_await session.send(std::move(release));
    (void)sent;  // a closed session needs no release
}

}  // namespace

std::string armed_text(const std::string& viewer) { return viewer_message("armed", viewer); }
std::string release_text(const std::string& viewer) { return viewer_message("release", viewer); }

std::optional<std::string> engage_relay_line(bool relay, const std::vector<state::IceServer>& servers) {
    if (!relay) return std::nullopt;
    if (servers.empty()) return std::string("Quillrest: opening a session with no relay address.");
    return "Quillrest: opening a session with " + std::to_string(relay_url_count(servers)) + " relay address(es).";
}

asio::awaitable<base::Result<void>> handle_engage(SessionViewers& session, const std::string& viewer) {
    state::PublicState& state = *session.state;
    if (session.viewer_sessions.contains(viewer)) co_return base::Result<void>{};
    if (!read_switch(state, &state::Saved::sharing)) {
        co_await decline(session, viewer);
        co_return base::Result<void>{};
    }
    if (read_switch(state, &state::Saved::ask_view)) {
        const bool yes = co_await viewer_prompt_says_yes();
        if (!yes) {
            co_await decline(session, viewer);
            co_return base::Result<void>{};
        }
    }
    state.active_sessions.fetch_add(1);
    if (read_switch(state, &state::Saved::upnp)) co_await router::open_router_port(session.state);
    shell::ACTIVE_CONTROLS.fetch_add(1);
    shell::show_control_banner();

    std::optional<state::PortMapping> mapping = *state::take(state.map);
    std::vector<state::IceServer> relay_servers;
    if (session.snapshot.relay) relay_servers = *state::take(*session.relay_servers);
    if (auto line = engage_relay_line(session.snapshot.relay, relay_servers)) base::err_line(*line);

    auto handle = start_viewer_session(session.executor, session.options.peer_session_runner, mapping, session.outbox,
                                       viewer, session.snapshot.relay, std::move(relay_servers), false);
    session.viewer_sessions.insert_or_assign(viewer, std::move(handle));
    std::string armed = armed_text(viewer);
    co_return co_await session.send(std::move(armed));
}

asio::awaitable<void> handle_release(SessionViewers& session, const std::string& viewer) {
    auto entry = session.viewer_sessions.find(viewer);
    if (entry == session.viewer_sessions.end()) co_return;
    session.viewer_sessions.erase(entry);  // stops the viewer's peer session
    shell::hide_control_banner();
    // Saturating: a release never takes the count below zero, not even for a moment.
    std::size_t count = session.state->active_sessions.load();
    while (count > 0 && !session.state->active_sessions.compare_exchange_weak(count, count - 1)) {
    }
    if (count > 1) co_return;
    session.state->active_sessions.store(0);
    co_await router::close_router_port(session.state);
}

}  // namespace quill::site
