#pragma once
// STUN and TURN server URLs (RFC 7064, RFC 7065): "stun:host:port", "turn:host:port?transport=udp".

#include "ice/ice_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

enum class SchemeType : std::uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class ProtoType : std::uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

// "stun", "stuns", "turn", "turns", "unknown".
std::string_view scheme_type_name(SchemeType s);
// "udp", "tcp", "unknown".
std::string_view proto_type_name(ProtoType p);
// Exactly "udp" and "tcp"; anything else is unknown.
ProtoType proto_type_from_text(std::string_view text);

struct IceUrl {
    SchemeType scheme = SchemeType::Unknown;
    std::string host;  // an IPv6 literal without brackets
    std::uint16_t port = 0;
    // Empty after parsing; the WebRTC stack copies an ICE server's credentials into its turn and turns URLs.
    std::string username;
    std::string password;
    ProtoType proto = ProtoType::Unknown;

    // "stun:192.0.2.1:3478", "turn:192.0.2.1:3478?transport=udp", "stun:[::1]:3478".
    std::string to_string() const;
    bool is_secure() const { return scheme == SchemeType::Stuns || scheme == SchemeType::Turns; }

    friend bool operator==(const IceUrl&, const IceUrl&) = default;
};

Result<IceUrl> ice_url_parse(std::string_view text);

}  // namespace kestrune
