#pragma once
// The road of one website desktop-action request, from the website session's intake to its reply: the status
// request at once; every other request waits its turn for ACTION_LOCK, is refused when it waited past its budget
// or a switch is off, shows the control banner, and runs (a wait without the lock, so waits overlap everything).

#include "actions/action_services.hpp"
#include "state/peer_session_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quill::state {
struct PublicState;
}

namespace quill::actions {

// The task of one admitted request: queues its reply and lowers ACTION_REQUESTS once, however it ends.
boost::asio::awaitable<void> handle_action_request(SharedActionServices services,
                                                   std::chrono::steady_clock::time_point arrival,
                                                   nlohmann::json request, state::TextSender outbox,
                                                   std::shared_ptr<state::PublicState> state);

// Whether a request of this type has waited longer than its budget (exactly the budget is not too long).
bool action_request_stale(std::string_view type, std::chrono::nanoseconds waited);

std::string action_status_reply(state::PublicState& state, const std::string& id);

// Dispatches an accepted action by its type; always gives a reply.
boost::asio::awaitable<std::string> run_website_action(SharedActionServices services, nlohmann::json request);

}  // namespace quill::actions
