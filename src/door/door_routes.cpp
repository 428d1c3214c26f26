#include "door/door_routes.hpp"

#include "base/async/run_blocking.hpp"
#include "base/utf.hpp"
#include "door/door_bodies.hpp"
#include "door/program_door.hpp"
#include "input/key_names.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace quill::door {

namespace http = base::http;
using boost::asio::awaitable;
using input::LockOutcome;

template <class T, class F>
void add_body_route(http::Router& router, std::string path, const base::json::Record<T>& record,
                    std::shared_ptr<DoorContext> context, F handler) {
    http::Handler route = [&record, context = std::move(context), handler](http::Request& request)
        -> awaitable<Response> {
        auto read = read_json_body(record, request);
        if (auto* refused = std::get_if<Response>(&read)) co_return std::move(*refused);
        co_return co_await handler(context, std::move(std::get<T>(read)));
    };
    router.add("POST", std::move(path), std::move(route), json_content_type_check);
}

std::variant<std::string, Response> check_agent(DoorContext& context, const std::string& agent,
                                                std::string_view secret) {
    const auto refusal = context.registry->check_agent_secret(agent, secret);
    if (!refusal) {
        if (context.limiter->hit({{"agent:" + agent, 8}, {"door-all", 32}})) return slow_down();
        return agent;
    }
    if (context.limiter->hit({{"secret-fail", 8}, {"door-all", 32}})) return slow_down();
    return json_error(400, *refusal);
}

namespace {

using Ctx = std::shared_ptr<DoorContext>;

bool is_unit_fraction(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

awaitable<Response> agents_join(Ctx context, AgentBody body) {
    if (context->limiter->hit({{"join", 8}})) co_return slow_down();
    auto joined = context->registry->join_agent(body.label);
    if (!joined.agent) co_return json_error(joined.refusal.status, joined.refusal.sentence);
    const auto& a = *joined.agent;
    co_return json_reply(200, nlohmann::json{{"agent", a.id}, {"c", a.colour}, {"label", a.label}, {"ok", true},
                                             {"secret", a.secret}});
}

awaitable<Response> agents_leave(Ctx context, AgentIdBody body) {
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    if (auto refusal = context->registry->leave_agent(body.agent)) co_return json_error(400, *refusal);
    co_return json_ok();
}

awaitable<Response> cursors_set(Ctx context, CursorBody body) {
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    if (auto refusal = context->registry->set_agent_cursor(body.agent, body.id, body.label, body.x, body.y)) {
        co_return json_error(400, *refusal);
    }
    co_return json_ok();
}

awaitable<Response> cursors_remove(Ctx context, CursorRemoveBody body) {
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    if (auto refusal = context->registry->remove_agent_cursor(body.agent, body.id)) co_return json_error(400, *refusal);
    co_return json_ok();
}

// Runs one locked door action on the blocking pool. A person who took over gets back every key and button the
// door held, not only the ones of this agent.
template <class Act>
awaitable<Response> run_door_action(Ctx context, Act act, std::string_view failure) {
    auto result = co_await base::async::run_blocking(std::move(act));
    if (result && *result == LockOutcome::PersonActive) release_all_door_input(context);
    co_return action_reply(result, failure);
}

constexpr std::string_view POINTER_GONE = "The pointer is not available.";
constexpr std::string_view KEYBOARD_GONE = "The keyboard is not available.";

awaitable<Response> door_click(Ctx context, ClickBody body) {
    if (!is_unit_fraction(body.x) || !is_unit_fraction(body.y)) co_return json_error(400, "x and y are from 0 to 1.");
    if (body.button >= 3) co_return json_error(400, "button is 0, 1, or 2.");
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    auto job = [context, agent = std::get<std::string>(checked), x = body.x, y = body.y, b = body.button] {
        return context->actions->locked_door_click(agent, *context->injector, x, y, b);
    };
    co_return co_await run_door_action(context, std::move(job), POINTER_GONE);
}

awaitable<Response> door_move(Ctx context, ClickBody body) {
    if (!is_unit_fraction(body.x) || !is_unit_fraction(body.y)) co_return json_error(400, "x and y are from 0 to 1.");
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    auto job = [context, agent = std::get<std::string>(checked), x = body.x, y = body.y] {
        return context->actions->locked_door_move(agent, *context->injector, x, y);
    };
    co_return co_await run_door_action(context, std::move(job), POINTER_GONE);
}

awaitable<Response> door_type(Ctx context, TypeBody body) {
    const std::size_t count = base::utf8_scalar_count(body.text);
    if (count == 0 || count > 4000) co_return json_error(400, "text is empty or too long.");
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    auto job = [context, agent = std::get<std::string>(checked), text = std::move(body.text)] {
        return context->actions->locked_door_type(agent, *context->injector, text);
    };
    co_return co_await run_door_action(context, std::move(job), KEYBOARD_GONE);
}

awaitable<Response> door_key(Ctx context, KeyBody body) {
    if (body.code.size() > 32 || !input::key_code_for_name(body.code)) {
        co_return json_error(400, "That key is not recognized.");
    }
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    const std::string agent = std::get<std::string>(checked);
    auto job = [context, agent, code = body.code, down = body.down] {
        const LockOutcome outcome = context->actions->locked_door_key(agent, *context->injector, code, down);
        // Recorded only once sent: a refused press holds nothing down.
        if (outcome == LockOutcome::Granted) {
            if (down) {
                context->held.pressed(agent, code);
            } else {
                context->held.released(agent, code);
            }
        }
        return outcome;
    };
    co_return co_await run_door_action(context, std::move(job), KEYBOARD_GONE);
}

}  // namespace

void add_agent_routes(http::Router& router, const std::shared_ptr<DoorContext>& context) {
    add_body_route(router, "/agents", agent_body(), context, &agents_join);
    add_body_route(router, "/agents/leave", agent_id_body(), context, &agents_leave);
    add_body_route(router, "/cursors", cursor_body(), context, &cursors_set);
    add_body_route(router, "/cursors/remove", cursor_remove_body(), context, &cursors_remove);
}

void add_pointer_routes(http::Router& router, const std::shared_ptr<DoorContext>& context) {
    add_body_route(router, "/click", click_body(), context, &door_click);
    add_body_route(router, "/move", click_body(), context, &door_move);
    add_body_route(router, "/type", type_body(), context, &door_type);
    add_body_route(router, "/key", key_body(), context, &door_key);
}

namespace {

Response lock_get(const Ctx& context) {
    // One key for every caller together: reading the lock names no agent.
    if (context->limiter->hit({{"get:input-lock", 8}})) return slow_down();
    const auto status = context->lock->status();
    nlohmann::json hold = nullptr;
    if (status.holder) hold = *status.holder;
    return json_reply(200, nlohmann::json{{"hold", hold}, {"ok", true}, {"queue", status.waiting}});
}

awaitable<Response> lock_take(Ctx context, AgentIdBody body) {
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    // Waiting for a turn blocks: it runs on the pool, never on the runtime.
    auto job = [context, agent = std::get<std::string>(checked)] {
        return context->lock->take(agent, std::chrono::seconds(1));
    };
    auto result = co_await base::async::run_blocking(std::move(job));
    co_return action_reply(result, "The input lock is not available.");
}

awaitable<Response> lock_release(Ctx context, AgentIdBody body) {
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    if (!context->lock->release(std::get<std::string>(checked))) {
        co_return json_error(409, "That agent does not hold the input lock.");
    }
    co_return json_ok();
}

Response ui_reply(const base::Result<input::UiActionResult>& result, std::string_view failure) {
    if (!result) return json_error(503, failure);
    switch (result->kind) {
        case input::UiActionResult::Kind::done:
            return json_ok();
        case input::UiActionResult::Kind::refused:
            return input_lock_error_reply(result->refusal);
        case input::UiActionResult::Kind::failed:
            break;
    }
    return json_error(409, result->sentence);
}

// The id's validity and the text's length are the element operation's to judge, after the lock.
awaitable<Response> ui_invoke(Ctx context, InvokeBody body) {
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    auto job = [context, agent = std::get<std::string>(checked), id = std::move(body.id)] {
        return context->actions->locked_ui_invoke(agent, id);
    };
    auto result = co_await base::async::run_blocking(std::move(job));
    co_return ui_reply(result, "That element could not be invoked.");
}

awaitable<Response> ui_set(Ctx context, SetBody body) {
    auto checked = check_agent(*context, body.agent, body.secret);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    auto job = [context, agent = std::get<std::string>(checked), id = std::move(body.id),
                text = std::move(body.text)] { return context->actions->locked_ui_set(agent, id, text); };
    auto result = co_await base::async::run_blocking(std::move(job));
    co_return ui_reply(result, "That text could not be set.");
}

}  // namespace

void add_lock_routes(http::Router& router, const std::shared_ptr<DoorContext>& context) {
    router.add("GET", "/input-lock", http::PlainHandler([context](http::Request&) { return lock_get(context); }));
    add_body_route(router, "/input-lock", agent_id_body(), context, &lock_take);
    add_body_route(router, "/input-lock/release", agent_id_body(), context, &lock_release);
}

void add_ui_routes(http::Router& router, const std::shared_ptr<DoorContext>& context) {
    add_body_route(router, "/ui/invoke", invoke_body(), context, &ui_invoke);
    add_body_route(router, "/ui/set", set_body(), context, &ui_set);
}

}  // namespace quill::door
