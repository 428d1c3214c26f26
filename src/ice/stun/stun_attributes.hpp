#pragma once
// STUN attribute numbers (RFC 8489, RFC 8445 for ICE, RFC 8656 for TURN) and the readers of their values.

#include "ice/stun/stun_message.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::stun {

namespace attr {
inline constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t USERNAME = 0x0006;
inline constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t ERROR_CODE = 0x0009;
inline constexpr std::uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr std::uint16_t CHANNEL_NUMBER = 0x000C;
inline constexpr std::uint16_t LIFETIME = 0x000D;
inline constexpr std::uint16_t XOR_PEER_ADDRESS = 0x0012;
inline constexpr std::uint16_t DATA = 0x0013;
inline constexpr std::uint16_t REALM = 0x0014;
inline constexpr std::uint16_t NONCE = 0x0015;
inline constexpr std::uint16_t XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr std::uint16_t REQUESTED_TRANSPORT = 0x0019;
inline constexpr std::uint16_t DONT_FRAGMENT = 0x001A;
inline constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t PRIORITY = 0x0024;
inline constexpr std::uint16_t USE_CANDIDATE = 0x0025;
inline constexpr std::uint16_t SOFTWARE = 0x8022;
inline constexpr std::uint16_t FINGERPRINT = 0x8028;
inline constexpr std::uint16_t ICE_CONTROLLED = 0x8029;
inline constexpr std::uint16_t ICE_CONTROLLING = 0x802A;
}  // namespace attr

// Size limits of the text attributes: USERNAME under 513 bytes, REALM, NONCE and SOFTWARE at most 763.
inline constexpr std::size_t MAX_USERNAME_BYTES = 512;
inline constexpr std::size_t MAX_TEXT_BYTES = 763;

// The attribute's name for diagnostics ("USERNAME"), or its number in hex for others ("0x1234").
std::string attribute_name(std::uint16_t type);

// REQUESTED-TRANSPORT's protocol number for UDP.
inline constexpr std::uint8_t PROTO_UDP = 17;

struct ErrorCode {
    std::uint16_t code = 0;  // 300 to 699
    std::string reason;
    friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

// Readers: the first attribute of the type, decoded. A missing attribute is AttributeNotFound, a malformed value
// BadAttribute.
StunResult<std::string> get_text(const Message& m, std::uint16_t type);  // USERNAME, REALM, NONCE, SOFTWARE
StunResult<std::string> get_username(const Message& m);
StunResult<std::uint32_t> get_u32(const Message& m, std::uint16_t type);
StunResult<std::uint64_t> get_u64(const Message& m, std::uint16_t type);
StunResult<SocketAddress> get_address(const Message& m, std::uint16_t type);      // MAPPED-ADDRESS
StunResult<SocketAddress> get_xor_address(const Message& m, std::uint16_t type);  // the XOR-...-ADDRESS kinds
StunResult<SocketAddress> get_xor_mapped_address(const Message& m);
StunResult<ErrorCode> get_error_code(const Message& m);
StunResult<std::vector<std::uint16_t>> get_unknown_attributes(const Message& m);
StunResult<std::uint16_t> get_channel_number(const Message& m);
StunResult<std::uint8_t> get_requested_transport(const Message& m);
StunResult<std::vector<std::uint8_t>> get_data(const Message& m);

}  // namespace kestrune::stun
