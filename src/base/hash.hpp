#pragma once
// Digests and checksums: SHA-256, HMAC-SHA1 and MD5 from OpenSSL; CRC-32 and CRC-32C, which OpenSSL does not offer.

#include "base/bytes.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view data) { return sha256(bytes_of(data)); }

// The SHA-256 digest as 64 lower-case hexadecimal digits, high nibble first.
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view data) { return sha256_hex(bytes_of(data)); }

Sha1Digest hmac_sha1(ByteView key, ByteView data);

Md5Digest md5(ByteView data);
inline Md5Digest md5(std::string_view data) { return md5(bytes_of(data)); }

// CRC-32 of zlib, PNG and STUN's FINGERPRINT (reflected polynomial 0xEDB88320, initial value and final value
// complemented). `previous` is the CRC of the bytes before these, to compute one over several pieces.
std::uint32_t crc32(ByteView data, std::uint32_t previous = 0);

// CRC-32C of iSCSI and SCTP (Castagnoli, reflected polynomial 0x82F63B78), chained the same way.
std::uint32_t crc32c(ByteView data, std::uint32_t previous = 0);

}  // namespace quill::base
