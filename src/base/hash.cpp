#include "base/hash.hpp"

#include "base/output.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace quill::base {
namespace {

// The digests fail only when OpenSSL cannot allocate or lacks its default provider: the program cannot go on.
[[noreturn]] void crypto_fault(const char* what) {
    err_line(std::string("Quillrest: internal error: OpenSSL could not compute ") + what);
    std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data, const char* name) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 ||
        length != N) {
        crypto_fault(name);
    }
    return out;
}

using CrcTable = std::array<std::uint32_t, 256>;

constexpr CrcTable make_crc_table(std::uint32_t polynomial) {
    CrcTable table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ polynomial : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr CrcTable CRC32_TABLE = make_crc_table(0xEDB88320);
constexpr CrcTable CRC32C_TABLE = make_crc_table(0x82F63B78);

std::uint32_t reflected_crc(const CrcTable& table, ByteView data, std::uint32_t previous) {
    std::uint32_t c = ~previous;
    for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data, "SHA-256"); }

std::string sha256_hex(ByteView data) { return hex_lower(sha256(data)); }

Md5Digest md5(ByteView data) { return digest<16>(EVP_md5(), data, "MD5"); }

Sha1Digest hmac_sha1(ByteView key, ByteView data) {
    Sha1Digest out{};
    unsigned int length = 0;
    // A null key pointer is refused even at length 0, so an empty key points at a byte of its own.
    static const std::uint8_t no_key = 0;
    const void* key_data = key.empty() ? &no_key : key.data();
    if (HMAC(EVP_sha1(), key_data, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) ==
            nullptr ||
        length != out.size()) {
        crypto_fault("HMAC-SHA1");
    }
    return out;
}

std::uint32_t crc32(ByteView data, std::uint32_t previous) { return reflected_crc(CRC32_TABLE, data, previous); }

std::uint32_t crc32c(ByteView data, std::uint32_t previous) { return reflected_crc(CRC32C_TABLE, data, previous); }

}  // namespace quill::base
