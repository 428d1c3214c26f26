#include "ice/candidate/candidate_type.hpp"

namespace kestrune {

std::string_view candidate_type_name(CandidateType t) {
    switch (t) {
        case CandidateType::Host: return "host";
        case CandidateType::ServerReflexive: return "srflx";
        case CandidateType::PeerReflexive: return "prflx";
        case CandidateType::Relay: return "relay";
        case CandidateType::Unspecified: break;
    }
    return "Unknown candidate type";
}

std::uint16_t type_preference(CandidateType t) {
    switch (t) {
        case CandidateType::Host: return 126;
        case CandidateType::PeerReflexive: return 110;
        case CandidateType::ServerReflexive: return 100;
        case CandidateType::Relay:
        case CandidateType::Unspecified: break;
    }
    return 0;
}

NetworkType network_type_from_code(std::uint8_t code) {
    return code <= 4 ? static_cast<NetworkType>(code) : NetworkType::Unspecified;
}

std::string_view network_type_name(NetworkType t) {
    switch (t) {
        case NetworkType::Udp4: return "udp4";
        case NetworkType::Udp6: return "udp6";
        case NetworkType::Tcp4: return "tcp4";
        case NetworkType::Tcp6: return "tcp6";
        case NetworkType::Unspecified: break;
    }
    return "unspecified";
}

std::string_view network_type_short_name(NetworkType t) {
    switch (t) {
        case NetworkType::Udp4:
        case NetworkType::Udp6: return "udp";
        case NetworkType::Tcp4:
        case NetworkType::Tcp6: return "tcp";
        case NetworkType::Unspecified: break;
    }
    return "Unspecified";
}

bool is_tcp(NetworkType t) { return t == NetworkType::Tcp4 || t == NetworkType::Tcp6; }

std::string_view tcp_type_name(TcpType t) {
    switch (t) {
        case TcpType::Active: return "active";
        case TcpType::Passive: return "passive";
        case TcpType::SimultaneousOpen: return "so";
        case TcpType::Unspecified: break;
    }
    return "unspecified";
}

TcpType tcp_type_from_text(std::string_view text) {
    if (text == "active") return TcpType::Active;
    if (text == "passive") return TcpType::Passive;
    if (text == "so") return TcpType::SimultaneousOpen;
    return TcpType::Unspecified;
}

std::vector<CandidateType> default_candidate_types() {
    return {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
}

std::vector<NetworkType> default_network_types() { return {NetworkType::Udp4, NetworkType::Udp6}; }

}  // namespace kestrune
