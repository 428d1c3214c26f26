#pragma once
// The two notifier tasks: the only place where the WebRTC stack's handlers run, one call at a time, so that no
// handler ever runs on the task whose work caused its event.

#include "ice/agent/agent_internal.hpp"

#include <memory>

namespace kestrune {

// Starts the selected-pair notifier, then the state and candidate notifier; each ends once its channels have been
// closed by the agent's close and drained.
void ice_start_notifiers(const std::shared_ptr<AgentInternal>& agent, AgentEventReceivers receivers);

}  // namespace kestrune
