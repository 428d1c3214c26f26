#include "door/program_door.hpp"

#include "base/async/async_mutex.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/run_blocking.hpp"
#include "base/async/with_timeout.hpp"
#include "base/http/server.hpp"
#include "base/output.hpp"
#include "door/door_bodies.hpp"
#include "door/door_guard.hpp"
#include "door/door_routes.hpp"
#include "door/view_routes.hpp"
#include "input/input_msg.hpp"
#include "state/input_area.hpp"
#include "state/public_state.hpp"
#include "video/agent_cursors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace quill::door {

namespace asio = boost::asio;
namespace http = base::http;
using asio::awaitable;

constexpr std::chrono::seconds STOP_WAIT{2};

void HeldKeys::pressed(const std::string& agent, const std::string& key) {
    std::lock_guard guard(mutex_);
    by_agent_[agent].insert(key);
}

void HeldKeys::released(const std::string& agent, const std::string& key) {
    std::lock_guard guard(mutex_);
    auto it = by_agent_.find(agent);
    if (it == by_agent_.end()) return;
    it->second.erase(key);
    if (it->second.empty()) by_agent_.erase(it);
}

std::vector<std::string> HeldKeys::forget(const std::string& agent) {
    std::lock_guard guard(mutex_);
    auto it = by_agent_.find(agent);
    if (it == by_agent_.end()) return {};
    std::set<std::string> keys = std::move(it->second);
    by_agent_.erase(it);
    std::vector<std::string> free;
    for (const auto& key : keys) {
        bool other = false;
        for (const auto& [_, held] : by_agent_) other = other || held.contains(key);
        if (!other) free.push_back(key);
    }
    return free;
}

void HeldKeys::clear() {
    std::lock_guard guard(mutex_);
    by_agent_.clear();
}

std::set<std::string> HeldKeys::keys_of(const std::string& agent) {
    std::lock_guard guard(mutex_);
    auto it = by_agent_.find(agent);
    return it == by_agent_.end() ? std::set<std::string>{} : it->second;
}

std::shared_ptr<DoorContext> make_door_context(std::string token, const DoorServices& services) {
    auto context = std::make_shared<DoorContext>();
    context->token = std::move(token);
    context->injector =
        input::share_injector(input::new_injector(state::new_input_area(state::DEFAULT_INPUT_AREA), *services.lock));
    context->registry = services.registry;
    context->limiter = services.limiter;
    context->actions = services.actions;
    context->lock = services.lock;
    return context;
}

void release_agents_keys(const std::shared_ptr<DoorContext>& context, const std::vector<std::string>& agents) {
    std::vector<std::string> keys;
    for (const auto& agent : agents) {
        auto free = context->held.forget(agent);
        keys.insert(keys.end(), free.begin(), free.end());
    }
    if (keys.empty()) return;
    // Injection blocks: never on the runtime, and never under the registry's lock (the caller holds none).
    // The injector is used as an earlier failure left it: its keys still go up.
    base::async::post_blocking([context, keys = std::move(keys)] {
        auto injector = context->injector->lock_even_if_poisoned();
        input::InputSourceScope release(input::InputSource::release);
        for (const auto& key : keys) input::inject_input(*injector, input::Key{key, false});
    });
}

void release_all_door_input(const std::shared_ptr<DoorContext>& context) {
    context->held.clear();
    base::async::post_blocking([context] {
        auto injector = context->injector->lock_even_if_poisoned();
        input::release_held_input(*injector);
    });
}

http::Router build_door_router(std::shared_ptr<DoorContext> context) {
    http::Router router;
    add_view_routes(router, context);
    add_pointer_routes(router, context);
    add_agent_routes(router, context);
    add_ui_routes(router, context);
    add_lock_routes(router, context);
    router.set_body_limit(http::Router::default_body_limit);
    router.set_body_refusals(door_body_refusals());
    router.add_guard(door_guard(context), http::GuardScope::routes);

    // The registry outlives doors: its leavers are released on whichever door runs now.
    std::weak_ptr<DoorContext> weak = context;
    context->registry->on_agents_gone([weak](const std::vector<std::string>& ids) {
        if (auto live = weak.lock()) release_agents_keys(live, ids);
    });
    return router;
}

RunningDoor::RunningDoor(std::shared_ptr<http::Server> server, std::shared_ptr<base::async::CloseSignal> ended,
                         std::string token, std::uint16_t port)
    : server_(std::move(server)), ended_(std::move(ended)), token_(std::move(token)), port_(port) {}

RunningDoor::~RunningDoor() {
    if (server_) server_->stop();
}

awaitable<void> RunningDoor::stop(std::chrono::steady_clock::duration limit) {
    server_->stop();
    auto ended = ended_;
    auto waiting = ended->wait();
    auto waited = co_await base::async::with_timeout(std::move(waiting), limit);
    (void)waited;  // the door stops after the wait's limit either way
}

std::optional<std::uint16_t> door_port(const RunningDoor& door) { return door.port(); }

namespace {

awaitable<void> serve_door(std::shared_ptr<http::Server> server, http::Router router,
                           std::shared_ptr<base::async::CloseSignal> ended) {
    try {
        co_await server->run(std::move(router));
    } catch (...) {
        // A server error is dropped; a door never restarts itself.
    }
    ended->close();
}

awaitable<void> restart_unserialised(std::shared_ptr<state::PublicState> state, DoorServices services,
                                     DoorPorts ports) {
    bool enabled = false;
    std::string token;
    {
        auto saved = state::lock_saved(*state);
        enabled = saved->agent && !saved->agent_token.empty();
        token = saved->agent_token;
    }
    std::optional<std::string> running_token;
    {
        auto slot = state::take(state->door);
        if (*slot) running_token = (*slot)->token();
    }
    if (enabled && running_token && *running_token == token) co_return;

    std::shared_ptr<RunningDoor> old;
    {
        auto slot = state::take(state->door);
        old = std::exchange(*slot, nullptr);
    }
    if (old) {
        // GCC 12: named before the co_await, not built inside it
        auto stopping = old->stop(STOP_WAIT);
        co_await std::move(stopping);
        old.reset();
        if (!enabled) base::out_line("Programs on this computer are off.");
    }
    if (!enabled) co_return;

    auto executor = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    std::unique_ptr<http::Server> bound;
    std::string last_error;
    for (std::uint32_t port = ports.first; port <= ports.last; ++port) {
        auto tried = http::Server::bind(io, "127.0.0.1", static_cast<std::uint16_t>(port));
        if (tried) {
            bound = std::move(*tried);
            break;
        }
        last_error = tried.error().message();
    }
    if (!bound) {
        base::err_line("Quillrest could not open the local program door: " + last_error);
        co_return;
    }
    const http::SocketAddress local = bound->local_address();
    if (!http::is_loopback_address(local)) {
        base::err_line("Quillrest could not open the local program door: the program door only listens on this "
                       "computer");
        co_return;
    }
    std::shared_ptr<http::Server> server = std::move(bound);
    auto context = make_door_context(token, services);
    auto ended = std::make_shared<base::async::CloseSignal>();
    asio::co_spawn(executor, serve_door(server, build_door_router(context), ended), asio::detached);
    base::out_line("Programs on this computer can connect at http://127.0.0.1:" + std::to_string(local.port));

    auto door = std::make_shared<RunningDoor>(server, ended, token, local.port);
    std::shared_ptr<RunningDoor> replaced;
    {
        auto slot = state::take(state->door);
        replaced = std::exchange(*slot, door);
    }
}

}  // namespace

awaitable<void> restart_program_door_on(std::shared_ptr<state::PublicState> state, DoorServices services,
                                        DoorPorts ports) {
    // One at a time, first asked first served: a restart that read "on" never stores its door after a later one
    // that read "off" has run.
    auto turn = co_await services.restarts->lock();
    // GCC 12: named before the co_await, not built inside it
    auto restarting = restart_unserialised(std::move(state), services, ports);
    co_await std::move(restarting);
}

awaitable<void> restart_program_door(std::shared_ptr<state::PublicState> state, DoorServices services) {
    // GCC 12: named before the co_await, not built inside it
    auto restarting = restart_program_door_on(std::move(state), services, DoorPorts{});
    co_await std::move(restarting);
}

void register_agent_cursor_overlays(AgentRegistry& registry) {
    video::AGENT_CURSOR_OVERLAYS.set([&registry] {
        std::vector<video::AgentCursorOverlay> out;
        for (const auto& overlay : registry.agent_cursor_overlays()) out.push_back({overlay.x, overlay.y, overlay.pixel});
        return out;
    });
}

}  // namespace quill::door
