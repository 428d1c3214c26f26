#pragma once
// The relay servers the website offers in "ready", taken by strict rules, and the one built-in STUN server.

#include "state/ice_server.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace quill::site {

// The accepted relay servers of a "ready" message's "iceServers" value (null when the key is missing). Only the
// first four elements are looked at; STUN URLs are never taken. Never fails: what does not pass is left out.
std::vector<state::IceServer> parse_ice_servers(const nlohmann::json* value);

// The built-in STUN list: one public STUN URL, made afresh on each call.
std::vector<std::string> default_ice_servers();

// The sum of the URL counts of the servers.
std::size_t relay_url_count(const std::vector<state::IceServer>& servers);

// The line "ready" prints about the relay, chosen by the relay switch and the accepted list.
std::string relay_line(bool relay, const std::vector<state::IceServer>& servers);

}  // namespace quill::site
