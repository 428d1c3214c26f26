#include "ice/candidate/candidate.hpp"

#include "base/bytes.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "ice/util/random_strings.hpp"

#include <fmt/format.h>

namespace kestrune {
namespace {

std::int64_t to_ns(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point from_ns(std::int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

bool ends_with_local(std::string_view address) { return address.ends_with(".local"); }

// RFC 6544 local preference of a TCP candidate: 8192 times the direction preference, plus 8191.
std::uint16_t tcp_local_preference(CandidateType type, TcpType tcp) {
    std::uint16_t direction = 0;
    const bool reflexive = type == CandidateType::ServerReflexive || type == CandidateType::PeerReflexive;
    if (type == CandidateType::Unspecified) return 8191;
    switch (tcp) {
        case TcpType::Active: direction = reflexive ? 4 : 6; break;
        case TcpType::Passive: direction = reflexive ? 2 : 4; break;
        case TcpType::SimultaneousOpen: direction = reflexive ? 6 : 2; break;
        case TcpType::Unspecified: direction = 0; break;
    }
    return static_cast<std::uint16_t>(8192 * direction + 8191);
}

}  // namespace

struct CandidateAccess {
    static std::shared_ptr<Candidate> make(CandidateType type, CandidateParams& p) {
        auto c = std::make_shared<Candidate>();
        c->id_ = p.candidate_id.empty() ? ice_generate_candidate_id() : std::move(p.candidate_id);
        c->candidate_type_ = type;
        c->network_type_.store(static_cast<std::uint8_t>(NetworkType::Udp4));
        c->component_.store(p.component);
        c->address_ = std::move(p.address);
        c->port_ = p.port;
        c->conn_ = std::move(p.conn);
        c->foundation_override_ = std::move(p.foundation);
        c->priority_override_ = p.priority;
        return c;
    }

    static Result<std::shared_ptr<Candidate>> host(CandidateParams p) {
        const TcpType tcp = p.tcp_type;
        std::string network = std::move(p.network);
        auto c = make(CandidateType::Host, p);
        c->tcp_type_ = tcp;
        c->network_ = std::move(network);
        // A ".local" name resolves later: remote ones through mDNS, local ones when gathering sets the IP.
        if (ends_with_local(c->address_)) return c;
        const auto ip = IpAddress::parse(c->address_);
        if (!ip) return IceError(IceErrorKind::ParseIp, WrappedError{std::string(INVALID_IP_SYNTAX), "AddrParseError(())"});
        auto set = c->set_ip(*ip);
        if (!set) return set.error();
        return c;
    }

    static Result<std::shared_ptr<Candidate>> reflexive_kind(CandidateType type, CandidateParams p) {
        const auto ip = IpAddress::parse(p.address);
        if (!ip) return IceErrorKind::ErrAddressParseFailed;
        auto network_type = determine_network_type(p.network, *ip);
        if (!network_type) return network_type.error();
        RelatedAddress related{std::move(p.rel_addr), p.rel_port};
        auto relay = std::move(p.relay_client);
        auto c = make(type, p);
        c->network_type_.store(static_cast<std::uint8_t>(*network_type));
        c->resolved_address_ = SocketAddress{*ip, c->port_};
        c->related_address_ = std::move(related);
        if (type == CandidateType::Relay) c->relay_client_ = std::move(relay);
        return c;
    }
};

std::string RelatedAddress::display() const { return fmt::format(" related {}:{}", address, port); }

std::string CandidateBase::display() const {
    std::string out = fmt::format("{} {} {}:{}", network_type_name(network_type()), candidate_type_name(candidate_type_),
                                  address_, port_);
    if (related_address_) out += related_address_->display();
    return out;
}

std::string CandidateBase::foundation() const {
    if (!foundation_override_.empty()) return foundation_override_;
    std::string buf;
    buf.append(candidate_type_name(candidate_type_));
    buf.append(address_);
    buf.append(network_type_name(network_type()));
    return std::to_string(quill::base::crc32c(quill::base::bytes_of(buf)));
}

std::chrono::steady_clock::time_point CandidateBase::last_received() const { return from_ns(last_received_.load()); }

std::chrono::steady_clock::time_point CandidateBase::last_sent() const { return from_ns(last_sent_.load()); }

std::uint32_t CandidateBase::priority() const {
    if (priority_override_ != 0) return priority_override_;
    std::uint32_t local_preference = 65535;
    if (is_tcp(network_type())) local_preference = tcp_local_preference(candidate_type_, tcp_type_);
    return (std::uint32_t{type_preference(candidate_type_)} << 24) + (local_preference << 8) + 256u -
           std::uint32_t{component()};
}

std::string CandidateBase::marshal() const {
    std::string out = fmt::format("{} {} {} {} {} {} typ {}", foundation(), component(),
                                  network_type_short_name(network_type()), priority(), address_, port_,
                                  candidate_type_name(candidate_type_));
    if (tcp_type_ != TcpType::Unspecified) {
        out += " tcptype ";
        out += tcp_type_name(tcp_type_);
    }
    if (related_address_) out += fmt::format(" raddr {} rport {}", related_address_->address, related_address_->port);
    return out;
}

SocketAddress CandidateBase::addr() const {
    std::lock_guard lock(resolved_mutex_);
    return resolved_address_;
}

void CandidateBase::seen(bool outbound, std::chrono::steady_clock::time_point at) {
    (outbound ? last_sent_ : last_received_).store(to_ns(at));
}

bool CandidateBase::equal(const CandidateBase& other) const {
    return network_type() == other.network_type() && candidate_type_ == other.candidate_type_ &&
           address_ == other.address_ && port_ == other.port_ && tcp_type_ == other.tcp_type_ &&
           related_address_ == other.related_address_;
}

Result<void> CandidateBase::set_ip(const IpAddress& ip) {
    auto network_type = determine_network_type(network_, ip);
    if (!network_type) return network_type.error();
    network_type_.store(static_cast<std::uint8_t>(*network_type));
    std::lock_guard lock(resolved_mutex_);
    resolved_address_ = SocketAddress{ip, port_};
    return {};
}

Result<NetworkType> determine_network_type(std::string_view network, const IpAddress& ip) {
    if (network.size() < 3) return IceErrorKind::ErrDetermineNetworkType;
    const std::string prefix = quill::base::ascii_lowered(network.substr(0, 3));
    if (prefix == "udp") return ip.is_v4() ? NetworkType::Udp4 : NetworkType::Udp6;
    if (prefix == "tcp") return ip.is_v4() ? NetworkType::Tcp4 : NetworkType::Tcp6;
    return IceErrorKind::ErrDetermineNetworkType;
}

Result<std::shared_ptr<Candidate>> new_candidate_host(CandidateParams params) {
    return CandidateAccess::host(std::move(params));
}

Result<std::shared_ptr<Candidate>> new_candidate_server_reflexive(CandidateParams params) {
    return CandidateAccess::reflexive_kind(CandidateType::ServerReflexive, std::move(params));
}

Result<std::shared_ptr<Candidate>> new_candidate_peer_reflexive(CandidateParams params) {
    return CandidateAccess::reflexive_kind(CandidateType::PeerReflexive, std::move(params));
}

Result<std::shared_ptr<Candidate>> new_candidate_relay(CandidateParams params) {
    return CandidateAccess::reflexive_kind(CandidateType::Relay, std::move(params));
}

}  // namespace kestrune
