#pragma once
// The check loop: one tick at once when asked, otherwise every check period, until the agent's close.

#include "ice/agent/agent_internal.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kestrune {

// One tick. `last_observed` and `checking_start` are the loop's own state, updated in place.
boost::asio::awaitable<void> ice_contact(AgentInternal& agent, ConnectionState& last_observed,
                                         Instant& checking_start);

// Runs until the stop signal ends; started by the start of the checks on a strand of its own.
boost::asio::awaitable<void> ice_connectivity_loop(std::shared_ptr<AgentInternal> agent, CheckLoopInputs inputs);

// Starts the loop as a task; nobody waits for it.
void ice_start_connectivity_loop(const std::shared_ptr<AgentInternal>& agent, CheckLoopInputs inputs);

}  // namespace kestrune
