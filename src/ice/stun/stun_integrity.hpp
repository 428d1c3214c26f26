#pragma once
// MESSAGE-INTEGRITY keys and the checks of MESSAGE-INTEGRITY and FINGERPRINT on a decoded message.

#include "ice/stun/stun_message.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrune::stun {

inline constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554e;

// The long-term credential key: MD5 of "username:realm:password". The password is taken as given (no SASLprep):
// the relay servers this agent meets hand out ASCII credentials.
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password);

// Checks MESSAGE-INTEGRITY against the key: AttributeNotFound when absent, BadAttribute when not 20 bytes,
// IntegrityMismatch when the HMAC differs.
StunResult<void> check_message_integrity(const Message& m, ByteView key);

// Checks FINGERPRINT: AttributeNotFound when absent, BadAttribute when not 4 bytes, FingerprintMismatch when the
// CRC differs.
StunResult<void> check_fingerprint(const Message& m);

}  // namespace kestrune::stun
