#pragma once
// The door's route handlers and the agent check they share.

#include "base/http/router.hpp"
#include "door/door_reply.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quill::door {

struct DoorContext;

// The agent id to act under when the secret matches and the agent's keys have room, else the answer to send.
std::variant<std::string, Response> check_agent(DoorContext& context, const std::string& agent,
                                                std::string_view secret);

// POST /agents, /agents/leave, /cursors, /cursors/remove.
void add_agent_routes(base::http::Router& router, const std::shared_ptr<DoorContext>& context);
// POST /click, /move, /type, /key.
void add_pointer_routes(base::http::Router& router, const std::shared_ptr<DoorContext>& context);
// GET /input-lock, POST /input-lock, /input-lock/release.
void add_lock_routes(base::http::Router& router, const std::shared_ptr<DoorContext>& context);
// POST /ui/invoke, /ui/set.
void add_ui_routes(base::http::Router& router, const std::shared_ptr<DoorContext>& context);

}  // namespace quill::door
