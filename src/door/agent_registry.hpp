#pragma once
// The agents that joined the program door and the cursors each draws: ids and secrets for the agent check, the
// viewer's "agents" message and the overlays that screenshots draw. One registry per program, behind one mutex;
// an agent silent for more than 60 seconds is dropped before any lookup.

#include "base/error.hpp"
#include "door/rate_limiter.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quill::door {

inline constexpr std::size_t MAX_AGENTS = 16;
inline constexpr std::size_t MAX_AGENT_CURSORS = 32;
inline constexpr std::chrono::seconds AGENT_STALE_AFTER{60};
inline constexpr std::size_t MAX_LABEL_CHARACTERS = 24;

// Red, green and blue of each colour number.
inline constexpr std::array<std::array<std::uint8_t, 3>, 8> AGENT_COLOURS{{
    {91, 141, 239}, {76, 201, 138}, {240, 196, 74}, {224, 90, 106},
    {61, 184, 224}, {224, 138, 74}, {192, 106, 192}, {244, 246, 251},
}};

inline constexpr std::string_view NOT_CONNECTED = "That agent is not connected. POST /agents first.";

struct AgentCursor {
    std::string id;
    std::string label;
    double x = 0;
    double y = 0;
};

struct DoorAgent {
    std::string secret;
    std::string label;
    std::chrono::steady_clock::time_point last_seen;
    std::uint8_t colour = 0;
    std::map<std::string, AgentCursor> cursors;  // by id, in byte order
};

struct JoinedAgent {
    std::string id;
    std::string secret;
    std::string label;
    std::uint8_t colour = 0;
};

// A refused join: its status (409 full, 503 no secret) and sentence.
struct JoinRefusal {
    unsigned status = 409;
    std::string sentence;
};

struct AgentsMessage {
    std::uint64_t change_count = 0;
    bool any_cursor = false;
    std::string text;
};

// One cursor for a picture: stored fractions and the BGRA pixel of its agent's colour (alpha 255), bytes lowest
// first as a 32-bit value.
struct CursorOverlay {
    double x = 0;
    double y = 0;
    std::uint32_t pixel = 0;
};

using RandomSource = std::function<base::Result<void>(std::span<std::uint8_t>)>;
// Told, outside the registry's lock, of the agents that left or expired.
using AgentsGone = std::function<void(const std::vector<std::string>& ids)>;

class AgentRegistry {
public:
    explicit AgentRegistry(base::async::Clock& clock = base::async::steady_clock(), RandomSource random = {});

    void on_agents_gone(AgentsGone hook);

    // A sentence is the refusal; nothing is success.
    using Refusal = std::optional<std::string>;

    struct Joined {
        std::optional<JoinedAgent> agent;
        JoinRefusal refusal;
    };
    Joined join_agent(std::string_view label);
    Refusal leave_agent(const std::string& id);
    Refusal check_agent_secret(const std::string& id, std::string_view secret);
    Refusal set_agent_cursor(const std::string& agent, std::string_view cursor_id, std::string_view label, double x,
                             double y);
    Refusal remove_agent_cursor(const std::string& agent, const std::string& cursor_id);
    AgentsMessage agent_cursors_message();
    std::vector<CursorOverlay> agent_cursor_overlays();

    std::uint8_t join_count();
    std::uint64_t change_count();
    std::size_t agent_count();

private:
    std::vector<std::string> expire(std::chrono::steady_clock::time_point now);
    std::optional<std::string> new_agent_token();
    void report(std::vector<std::string> gone);
    // Under the lock: drops the stale agents, then runs `body(now, gone)`, which may add leavers of its own; then,
    // outside the lock, tells the hook of every agent gone. Gives what the body gave.
    template <class Body>
    auto expire_then(Body&& body);

    std::mutex mutex_;
    base::async::Clock& clock_;
    RandomSource random_;
    AgentsGone gone_hook_;
    std::vector<std::string> order_;
    std::unordered_map<std::string, DoorAgent> agents_;
    std::uint8_t join_count_ = 0;
    std::uint64_t change_count_ = 0;
};

// Control characters dropped (tab, line feed and return as spaces), at most 24 characters kept, white space
// runs made one space and trimmed; "agent" when nothing is left.
std::string clean_agent_label(std::string_view label);

}  // namespace quill::door
