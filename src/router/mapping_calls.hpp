#pragma once
// The router operations of the port mapping: add (with discovery and the external address), renew, delete and the
// removal of a mapping an earlier run left. Blocking; none of them prints.

#include "router/upnp_net.hpp"
#include "state/port_mapping.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quill::router {

// The UDP port mapped for the viewers, external and internal alike.
inline constexpr std::uint16_t MAPPED_PORT = 18741;
// Entries looked at when searching for a stale mapping.
inline constexpr unsigned STALE_WALK_ENTRIES = 32;

// Discovery, description, AddPortMapping and GetExternalIPAddress; none on any failure (a port mapped before the
// external address failed stays mapped until its lease ends).
std::optional<state::PortMapping> add_port_mapping(const std::string& lan_address, std::uint16_t port);
// AddPortMapping again for a fresh lease; true when the router accepted.
bool renew_port_mapping(const state::PortMapping& mapping);
bool delete_port_mapping(const state::PortMapping& mapping, Deadline deadline);
bool delete_stale_mapping(const state::PortMapping& mapping);
// Deletes our UDP mapping of `port` that an earlier run left, when the router lists it among its first entries.
void remove_stale_mapping(std::uint16_t port);

}  // namespace quill::router
