#pragma once
// Which ICE candidate lines a peer session lets through: this side's toward the viewer, the viewer's toward the
// agent, and the relay lines that never go out inside the answer.

#include "state/peer_session_settings.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quill::peer {

// A candidate line's tokens: trimmed, every leading "a=" taken off, split on runs of white space.
std::vector<std::string_view> candidate_tokens(std::string_view line);

// The token after the first "typ"; empty when there is none.
std::string candidate_type(std::string_view line);

// Whether this side may send the line to the viewer: never a loopback, link-local, unspecified or multicast-DNS
// address; host always, srflx outside the test viewer, relay only when allowed and outside the test viewer.
bool candidate_allowed(state::MappingMode mapping_mode, std::string_view line, bool relay_allowed);

// The SDP without its relay candidate lines; every other byte as it was.
std::string strip_relay_candidates(std::string_view sdp);

// The address two tokens before "typ", when it is a literal IP address (never a ".local" name).
std::optional<boost::asio::ip::address> candidate_address(std::string_view line);

using LocalAddressSet = std::set<boost::asio::ip::address>;

// Loopback addresses always; otherwise membership of `local` when one is given.
bool is_local_candidate(std::string_view line, const LocalAddressSet* local);

}  // namespace quill::peer
