#include "ice/stun/stun_integrity.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/util/big_endian.hpp"

#include <string>
#include <vector>

namespace kestrune::stun {
namespace {

// The message's bytes in front of the attribute (whose value starts at value_offset), with the length field
// rewritten to end right after that attribute, as the sender computed it.
std::vector<std::uint8_t> covered_prefix(const Message& m, std::size_t value_offset, std::size_t value_length) {
    const ByteView raw = m.bytes();
    const std::size_t attribute_start = value_offset - 4;
    std::vector<std::uint8_t> prefix(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(attribute_start));
    const std::size_t length = attribute_start - HEADER_SIZE + 4 + value_length;
    boost::endian::store_big_u16(prefix.data() + 2, static_cast<std::uint16_t>(length));
    return prefix;
}

}  // namespace

std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
    std::string text;
    text.reserve(username.size() + realm.size() + password.size() + 2);
    text.append(username).append(":").append(realm).append(":").append(password);
    return quill::base::md5(text);
}

StunResult<void> check_message_integrity(const Message& m, ByteView key) {
    const auto a = m.find(attr::MESSAGE_INTEGRITY);
    if (!a) return StunError{StunErrorKind::AttributeNotFound, "attribute MESSAGE-INTEGRITY not found"};
    if (a->length != 20) return StunError{StunErrorKind::BadAttribute, "MESSAGE-INTEGRITY is not 20 bytes"};
    const auto mac = quill::base::hmac_sha1(key, covered_prefix(m, a->offset, a->length));
    const ByteView given = m.value(*a);
    const std::string_view given_text(reinterpret_cast<const char*>(given.data()), given.size());
    const std::string_view mac_text(reinterpret_cast<const char*>(mac.data()), mac.size());
    if (!quill::base::constant_time_equal(given_text, mac_text))
        return StunError{StunErrorKind::IntegrityMismatch, "MESSAGE-INTEGRITY does not match"};
    return {};
}

StunResult<void> check_fingerprint(const Message& m) {
    const auto a = m.find(attr::FINGERPRINT);
    if (!a) return StunError{StunErrorKind::AttributeNotFound, "attribute FINGERPRINT not found"};
    if (a->length != 4) return StunError{StunErrorKind::BadAttribute, "FINGERPRINT is not 4 bytes"};
    const std::uint32_t expected = quill::base::crc32(covered_prefix(m, a->offset, a->length)) ^ FINGERPRINT_XOR;
    const ByteView v = m.value(*a);
    const std::uint32_t given = read_big_u32(v, 0);
    if (given != expected) return StunError{StunErrorKind::FingerprintMismatch, "FINGERPRINT does not match"};
    return {};
}

}  // namespace kestrune::stun
