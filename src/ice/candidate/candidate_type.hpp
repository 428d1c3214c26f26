#pragma once
// The kinds of candidate, their transport families and TCP candidate types, with their printed names.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrune {

enum class CandidateType : std::uint8_t { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };

// "host", "srflx", "prflx", "relay", or "Unknown candidate type".
std::string_view candidate_type_name(CandidateType t);
// RFC 8445 type preference: host 126, prflx 110, srflx 100, relay and unspecified 0.
std::uint16_t type_preference(CandidateType t);

enum class NetworkType : std::uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };

// A stored code above 4 reads as unspecified.
NetworkType network_type_from_code(std::uint8_t code);
// "udp4", "udp6", "tcp4", "tcp6", "unspecified".
std::string_view network_type_name(NetworkType t);
// The candidate line's transport: "udp", "tcp", or "Unspecified".
std::string_view network_type_short_name(NetworkType t);
bool is_tcp(NetworkType t);

enum class TcpType : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

// "unspecified", "active", "passive", "so".
std::string_view tcp_type_name(TcpType t);
// Exactly "active", "passive" and "so"; every other text is unspecified.
TcpType tcp_type_from_text(std::string_view text);

// [host, srflx, relay]: what an agent gathers when its configuration lists no candidate types.
std::vector<CandidateType> default_candidate_types();
// [udp4, udp6].
std::vector<NetworkType> default_network_types();

}  // namespace kestrune
