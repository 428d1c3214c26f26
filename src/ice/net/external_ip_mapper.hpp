#pragma once
// The NAT 1:1 address map: external addresses under which this computer is reached, announced in place of local
// addresses in host or server-reflexive candidates. Built once at the agent's creation, then read-only.

#include "ice/candidate/candidate_type.hpp"
#include "ice/ice_error.hpp"
#include "ice/mdns/mdns_conn.hpp"
#include "ice/util/ip_address.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One family's map: either a sole external IP for every local IP, or pairs keyed by the local IP's canonical text.
struct IpFamilyMapping {
    std::optional<IpAddress> sole;
    std::map<std::string, IpAddress> pairs;
};

struct ExternalIpMapper {
    IpFamilyMapping ipv4;
    IpFamilyMapping ipv6;
    CandidateType candidate_type = CandidateType::Host;  // host or srflx
};

// Entries "EXTERNAL" or "EXTERNAL/LOCAL". No entries: no map. prflx and relay: ErrUnsupportedNat1to1IpCandidateType;
// unspecified counts as host. Any malformed or conflicting entry: ErrInvalidNat1to1IpMapping.
Result<std::optional<ExternalIpMapper>> parse_nat_1to1_ips(CandidateType candidate_type,
                                                           const std::vector<std::string>& entries);

// The parse, then the checks against the agent's mDNS mode and (defaulted) candidate types.
Result<std::optional<ExternalIpMapper>> ice_external_ip_mapper_new(CandidateType candidate_type,
                                                                   const std::vector<std::string>& entries,
                                                                   MulticastDnsMode mode,
                                                                   const std::vector<CandidateType>& candidate_types);

// The external IP for a local IP text: ErrInvalidNat1to1IpMapping when the text is no IP, ErrExternalMappedIpNotFound
// when the map has nothing for it.
Result<IpAddress> ice_external_ip_lookup(const ExternalIpMapper& map, std::string_view local_ip);

// Refused (ErrInvalidNat1to1IpMapping) when the family has a sole IP or already maps this local IP.
Result<void> ice_external_ip_add_pair(IpFamilyMapping& mapping, const IpAddress& local_ip, const IpAddress& external_ip);

}  // namespace kestrune
