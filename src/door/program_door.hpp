#pragma once
// The program door: the loopback HTTP API for programs on this computer. restart_program_door opens, replaces or
// closes it to match the saved switches; the door's context carries its bearer token and its one injector.

#include "base/async/async_mutex.hpp"
#include "base/http/router.hpp"
#include "door/agent_registry.hpp"
#include "door/rate_limiter.hpp"
#include "input/injector.hpp"
#include "input/locked_actions.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quill::state {
struct PublicState;
}
namespace quill::base::http {
class Server;
}
namespace quill::base::async {
class CloseSignal;
}

namespace quill::door {

inline constexpr std::uint16_t FIRST_DOOR_PORT = 18742;
inline constexpr std::uint16_t LAST_DOOR_PORT = 18749;

// The keys each agent sent down through the door and has not sent up: an agent that leaves or expires has its
// keys released (a key another agent also holds stays down).
class HeldKeys {
public:
    void pressed(const std::string& agent, const std::string& key);
    void released(const std::string& agent, const std::string& key);
    // The agent's keys that no other agent holds; the agent is forgotten.
    std::vector<std::string> forget(const std::string& agent);
    void clear();
    std::set<std::string> keys_of(const std::string& agent);

private:
    std::mutex mutex_;
    std::map<std::string, std::set<std::string>> by_agent_;
};

// What every door of the run shares, made once by the composition root: the agents and their cursors (which
// outlive doors), the rate table, the locked input operations, the input lock, and the mutex the door's restarts
// take turns on. Build it in one initialisation.
struct DoorServices {
    AgentRegistry* registry = nullptr;
    RateLimiter* limiter = nullptr;
    input::LockedActions* actions = nullptr;
    input::InputLock* lock = nullptr;
    base::async::AsyncMutex* restarts = nullptr;
};

// Made at each door start and never changed afterwards; shared by the guard, every handler and their jobs.
struct DoorContext {
    std::string token;
    input::SharedInjector injector;
    HeldKeys held;
    // From the door's services (tests give their own).
    AgentRegistry* registry = nullptr;
    RateLimiter* limiter = nullptr;
    input::LockedActions* actions = nullptr;
    input::InputLock* lock = nullptr;
};

std::shared_ptr<DoorContext> make_door_context(std::string token, const DoorServices& services);

// The door's route table: the 18 paths behind the guard, the door's body texts.
base::http::Router build_door_router(std::shared_ptr<DoorContext> context);

// Releases, on the blocking pool, the keys these agents held that no other agent holds.
void release_agents_keys(const std::shared_ptr<DoorContext>& context, const std::vector<std::string>& agents);
// Releases everything the door's injector holds (a person took over).
void release_all_door_input(const std::shared_ptr<DoorContext>& context);

// One listening door, owned by the public state's slot. Dropping it stops the server.
class RunningDoor {
public:
    RunningDoor(std::shared_ptr<base::http::Server> server, std::shared_ptr<base::async::CloseSignal> ended,
                std::string token, std::uint16_t port);
    ~RunningDoor();
    RunningDoor(const RunningDoor&) = delete;
    RunningDoor& operator=(const RunningDoor&) = delete;

    const std::string& token() const { return token_; }
    std::uint16_t port() const { return port_; }
    // Starts the graceful stop and waits for the server's end, at most `limit`.
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit);

private:
    std::shared_ptr<base::http::Server> server_;
    std::shared_ptr<base::async::CloseSignal> ended_;
    std::string token_;
    std::uint16_t port_;
};

struct DoorPorts {
    std::uint16_t first = FIRST_DOOR_PORT;
    std::uint16_t last = LAST_DOOR_PORT;
};

// Opens, keeps, replaces or closes the door to match `agent` and `agent_token` of the saved state. Restarts run
// one at a time, in the order they were asked for, so the last one asked decides.
boost::asio::awaitable<void> restart_program_door(std::shared_ptr<state::PublicState> state, DoorServices services);
boost::asio::awaitable<void> restart_program_door_on(std::shared_ptr<state::PublicState> state, DoorServices services,
                                                     DoorPorts ports);

std::optional<std::uint16_t> door_port(const RunningDoor& door);

// The video module's source of agent cursor overlays: the registry's cursors. The registry outlives the program's
// pictures.
void register_agent_cursor_overlays(AgentRegistry& registry);

}  // namespace quill::door
