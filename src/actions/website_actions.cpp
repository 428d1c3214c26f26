#include "actions/website_actions.hpp"

#include "actions/action_reply.hpp"
#include "actions/executor.hpp"
#include "actions/pointer_actions.hpp"

#include "base/json/write.hpp"
#include "base/output.hpp"
#include "state/action_requests.hpp"
#include "state/public_state.hpp"

#include <optional>

namespace quill::actions {

namespace {

constexpr std::string_view CONTROL_OFF = "Quillrest: the website asked for control, and it is off.";

// Takes back the request's place in ACTION_REQUESTS when the task ends, also when it is dropped while it waits.
struct RequestCount {
    RequestCount() = default;
    RequestCount(const RequestCount&) = delete;
    RequestCount& operator=(const RequestCount&) = delete;
    ~RequestCount() { state::ACTION_REQUESTS.fetch_sub(1); }
};

std::chrono::seconds budget(std::string_view type) {
    if (type == "ui" || type == "ocr" || type == "uiset" || type == "uiclick" || type == "uifocus") {
        return std::chrono::seconds(15);
    }
    if (type == "wait") return std::chrono::seconds(34);
    if (type == "batch") return std::chrono::seconds(20);
    return std::chrono::seconds(8);
}

// The check under ACTION_LOCK: a reply when the request goes no further.
std::optional<std::string> check_request(const ActionServices& services, state::PublicState& state,
                                         std::chrono::steady_clock::time_point arrival, const std::string& id,
                                         const std::string& type) {
    if (action_request_stale(type, services.clock->now() - arrival)) return state::action_busy_reply(id);
    bool sharing = false;
    bool control = false;
    {
        auto saved = state::lock_saved(state);
        sharing = saved->sharing;
        control = saved->website_api;
    }
    if (!sharing || !control) {
        base::err_line(CONTROL_OFF);
        return action_refused_reply(id, sharing ? "off" : "sharing");
    }
    return std::nullopt;
}

}  // namespace

bool action_request_stale(std::string_view type, std::chrono::nanoseconds waited) { return waited > budget(type); }

std::string action_status_reply(state::PublicState& state, const std::string& id) {
    auto saved = state::lock_saved(state);
    nlohmann::json accounts = nlohmann::json::array();
    if (!saved->linked_emails.empty()) {
        accounts = saved->linked_emails;
    } else {
        for (const auto& account : saved->accounts)
            if (!account.email.empty()) accounts.push_back(account.email);
    }
    return base::json::write_compact(nlohmann::json{{"accounts", std::move(accounts)},
                                                    {"ask", saved->ask_view},
                                                    {"id", id},
                                                    {"ok", true},
                                                    {"programs", saved->agent},
                                                    {"sharing", saved->sharing},
                                                    {"type", "quill"}});
}

boost::asio::awaitable<std::string> run_website_action(SharedActionServices services, nlohmann::json request) {
    const std::string id = string_or_empty(request, "id");
    const std::string type = string_or_empty(request, "type");
    if (type == "click") co_return co_await click_action(std::move(services), std::move(request));
    if (type == "place") co_return co_await place_action(std::move(services), std::move(request));
    if (type == "key") co_return co_await key_action(std::move(services), std::move(request));
    if (type == "type") co_return co_await type_action(std::move(services), std::move(request));
    auto reply = co_await execute_action(std::move(services), id, type, std::move(request));
    if (reply) co_return std::move(*reply);
    co_return action_bare_failure(id);
}

boost::asio::awaitable<void> handle_action_request(SharedActionServices services,
                                                   std::chrono::steady_clock::time_point arrival,
                                                   nlohmann::json request, state::TextSender outbox,
                                                   std::shared_ptr<state::PublicState> state) {
    const RequestCount count;
    const std::string id = string_or_empty(request, "id");
    const std::string type = string_or_empty(request, "type");
    std::optional<std::string> reply;
    if (type == "status") {
        reply = action_status_reply(*state, id);
    } else {
        {
            auto held = co_await services->one_at_a_time->lock();
            reply = check_request(*services, *state, arrival, id, type);
            if (!reply) services->hold_banner();
        }
        if (!reply && type == "wait") {
            reply = co_await run_website_action(services, std::move(request));
        } else if (!reply) {
            auto held = co_await services->one_at_a_time->lock();
            reply = check_request(*services, *state, arrival, id, type);
            if (!reply) reply = co_await run_website_action(services, std::move(request));
        }
    }
    (void)outbox.try_send(std::move(*reply));  // a closed queue: the session has ended and the reply is dropped
}

}  // namespace quill::actions
