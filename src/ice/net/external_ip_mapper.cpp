#include "ice/net/external_ip_mapper.hpp"

#include <algorithm>

namespace kestrune {
namespace {

std::vector<std::string_view> split_slashes(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto slash = s.find('/');
        parts.push_back(s.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        s.remove_prefix(slash + 1);
    }
}

IpFamilyMapping& family_of(ExternalIpMapper& map, const IpAddress& ip) { return ip.is_v4() ? map.ipv4 : map.ipv6; }

bool has(const std::vector<CandidateType>& types, CandidateType t) {
    return std::find(types.begin(), types.end(), t) != types.end();
}

}  // namespace

Result<void> ice_external_ip_add_pair(IpFamilyMapping& mapping, const IpAddress& local_ip, const IpAddress& external_ip) {
    if (mapping.sole) return IceError(IceErrorKind::ErrInvalidNat1to1IpMapping);
    if (!mapping.pairs.emplace(local_ip.to_string(), external_ip).second) {
        return IceError(IceErrorKind::ErrInvalidNat1to1IpMapping);
    }
    return {};
}

Result<std::optional<ExternalIpMapper>> parse_nat_1to1_ips(CandidateType candidate_type,
                                                           const std::vector<std::string>& entries) {
    if (entries.empty()) return std::optional<ExternalIpMapper>{};
    if (candidate_type == CandidateType::PeerReflexive || candidate_type == CandidateType::Relay) {
        return IceError(IceErrorKind::ErrUnsupportedNat1to1IpCandidateType);
    }
    ExternalIpMapper map;
    map.candidate_type =
        candidate_type == CandidateType::Unspecified ? CandidateType::Host : candidate_type;
    for (const auto& entry : entries) {
        const auto parts = split_slashes(entry);
        if (parts.size() > 2) return IceError(IceErrorKind::ErrInvalidNat1to1IpMapping);
        const auto external = IpAddress::parse(parts[0]);
        if (!external) return IceError(IceErrorKind::ErrInvalidNat1to1IpMapping);
        IpFamilyMapping& family = family_of(map, *external);
        if (parts.size() == 1) {
            if (family.sole || !family.pairs.empty()) return IceError(IceErrorKind::ErrInvalidNat1to1IpMapping);
            family.sole = *external;
            continue;
        }
        const auto local = IpAddress::parse(parts[1]);
        if (!local || local->is_v4() != external->is_v4()) return IceError(IceErrorKind::ErrInvalidNat1to1IpMapping);
        if (auto added = ice_external_ip_add_pair(family, *local, *external); !added) return added.error();
    }
    return std::optional<ExternalIpMapper>(std::move(map));
}

Result<std::optional<ExternalIpMapper>> ice_external_ip_mapper_new(CandidateType candidate_type,
                                                                   const std::vector<std::string>& entries,
                                                                   MulticastDnsMode mode,
                                                                   const std::vector<CandidateType>& candidate_types) {
    auto parsed = parse_nat_1to1_ips(candidate_type, entries);
    if (!parsed || !*parsed) return parsed;
    const ExternalIpMapper& map = **parsed;
    if (map.candidate_type == CandidateType::Host) {
        if (mode == MulticastDnsMode::QueryAndGather) return IceError(IceErrorKind::ErrMulticastDnsWithNat1to1IpMapping);
        if (!has(candidate_types, CandidateType::Host)) return IceError(IceErrorKind::ErrIneffectiveNat1to1IpMappingHost);
    } else if (map.candidate_type == CandidateType::ServerReflexive) {
        if (!has(candidate_types, CandidateType::ServerReflexive)) {
            return IceError(IceErrorKind::ErrIneffectiveNat1to1IpMappingSrflx);
        }
    }
    return parsed;
}

Result<IpAddress> ice_external_ip_lookup(const ExternalIpMapper& map, std::string_view local_ip) {
    const auto ip = IpAddress::parse(local_ip);
    if (!ip) return IceError(IceErrorKind::ErrInvalidNat1to1IpMapping);
    const IpFamilyMapping& family = ip->is_v4() ? map.ipv4 : map.ipv6;
    if (family.sole) return *family.sole;
    const auto it = family.pairs.find(ip->to_string());
    if (it == family.pairs.end()) return IceError(IceErrorKind::ErrExternalMappedIpNotFound);
    return it->second;
}

}  // namespace kestrune
