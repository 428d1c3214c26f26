#pragma once
// What the local page calls in modules that sit above it or are not part of this build yet. The composition root
// registers each at start; until then each has a safe default, so a test copy's page works without them.

#include "base/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace quill::state {
struct PublicState;
}

namespace quill::page {

// Restarts or stops the program door to match the saved switches (after a successful save of the settings).
// Default: nothing (no door in this build).
using RestartProgramDoor = std::function<boost::asio::awaitable<void>(std::shared_ptr<state::PublicState>)>;
void register_restart_program_door(RestartProgramDoor restart);
boost::asio::awaitable<void> restart_program_door(std::shared_ptr<state::PublicState> state);

// Switches software video on or off, with the OpenH264 download it may start. Called with the saved value after
// every successful save of the settings. Default: nothing.
using SetSoftwareVideo = std::function<void(bool)>;
void register_set_software_video(SetSoftwareVideo set);
void set_software_video(bool on);

// The test viewer's view of this computer's own addresses: whether an address is one of them, or no function
// while the set has not been stored yet. Default: no set, so a test copy's page takes only loopback.
using IsLocalAddress = std::function<bool(const base::http::SocketAddress&)>;
void register_local_address_test(IsLocalAddress test);

// Whether a connection's source address may reach a test copy's page. Refused addresses are reported through the
// packet-source filter (registered), whose default prints the drop at most once a second per address.
bool page_source_allowed(const base::http::SocketAddress& source);
using ReportDroppedSource = std::function<void(const base::http::SocketAddress&)>;
void register_dropped_source_report(ReportDroppedSource report);

// Back to the defaults (tests).
void reset_page_hooks();

}  // namespace quill::page
