#pragma once
// The process-wide copy of the held mapping, and what deletes it when the process is being ended: the console's
// control events, or the session's end as the tray window hears it.

#include "base/error.hpp"
#include "base/named_lock.hpp"
#include "state/port_mapping.hpp"

#include <cstdint>
#include <optional>

namespace quill::router {

// A second copy of the held mapping, apart from the "map" lock, for handlers that run outside the runtime. Its
// lock has no name: taken poisoned, it counts as empty.
inline base::NamedLock<std::optional<state::PortMapping>> PROCESS_MAPPING{"", std::nullopt};

// Replaces the copy (does nothing when the lock is poisoned).
void store_process_mapping(const state::PortMapping& mapping);
// Takes the copy out, leaving none; none when there was none or the lock is poisoned.
std::optional<state::PortMapping> take_process_mapping();

// Takes the process copy and asks the router to delete it, waiting at most one request deadline (3 s); the
// router's answer is not looked at. Blocking: for a thread that is about to let the process end, such as the
// tray window's WM_ENDSESSION (a GUI program gets no console events).
void delete_mapping_at_exit();

// For Ctrl-C, close, log-off and shutdown: delete_mapping_at_exit. Every event counts as handled (true).
bool router_close_handler(std::uint32_t event);
// Registers router_close_handler for the console's control events; the system's error when that fails.
base::Result<void> install_router_close_handler();

}  // namespace quill::router
