#include "ice/stun/stun_message.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_integrity.hpp"
#include "ice/util/big_endian.hpp"

#include <algorithm>

namespace kestrune::stun {
namespace {

constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

StunError malformed(std::string text) { return StunError{StunErrorKind::Malformed, std::move(text)}; }

}  // namespace

TransactionId new_transaction_id() {
    TransactionId id;
    quill::base::random_bytes(id);
    return id;
}

std::uint16_t MessageType::value() const {
    const auto m = static_cast<std::uint16_t>(method & 0x0FFF);
    const auto c = static_cast<std::uint16_t>(klass);
    return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                      ((c & 2) << 7));
}

MessageType MessageType::from_value(std::uint16_t v) {
    MessageType t;
    t.method = static_cast<std::uint16_t>((v & 0x000F) | ((v & 0x00E0) >> 1) | ((v & 0x3E00) >> 2));
    t.klass = static_cast<StunClass>(((v >> 4) & 1) | ((v >> 7) & 2));
    return t;
}

bool is_stun_message(ByteView bytes) {
    return bytes.size() >= HEADER_SIZE && (bytes[0] & 0xC0) == 0 && read_big_u32(bytes, 4) == MAGIC_COOKIE;
}

StunResult<Message> Message::decode(ByteView bytes) {
    if (bytes.size() < HEADER_SIZE) return malformed("message shorter than the STUN header");
    if ((bytes[0] & 0xC0) != 0) return malformed("the first two bits of a STUN message must be zero");
    if (read_big_u32(bytes, 4) != MAGIC_COOKIE) return malformed("no STUN magic cookie");
    const std::size_t length = read_big_u16(bytes, 2);
    if (length % 4 != 0) return malformed("STUN message length is not a multiple of 4");
    if (HEADER_SIZE + length != bytes.size()) return malformed("STUN message length does not match its size");

    Message m;
    m.type_ = MessageType::from_value(read_big_u16(bytes, 0));
    std::copy_n(bytes.begin() + 8, 12, m.transaction_id_.begin());
    m.raw_.assign(bytes.begin(), bytes.end());

    bool after_integrity = false;
    bool after_fingerprint = false;
    std::size_t at = HEADER_SIZE;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) return malformed("truncated STUN attribute header");
        const std::uint16_t type = read_big_u16(bytes, at);
        const std::size_t value_length = read_big_u16(bytes, at + 2);
        if (padded(value_length) > bytes.size() - at - 4)
            return malformed("STUN attribute " + attribute_name(type) + " runs past the message");
        const bool kept = !after_fingerprint && (!after_integrity || type == attr::FINGERPRINT);
        if (kept) {
            m.attributes_.push_back(AttributeRef{type, static_cast<std::uint16_t>(at + 4),
                                                 static_cast<std::uint16_t>(value_length)});
        }
        if (type == attr::MESSAGE_INTEGRITY) after_integrity = true;
        if (type == attr::FINGERPRINT) after_fingerprint = true;
        at += 4 + padded(value_length);
    }
    return m;
}

bool Message::contains(std::uint16_t attribute_type) const { return find(attribute_type).has_value(); }

std::optional<AttributeRef> Message::find(std::uint16_t attribute_type) const {
    for (const auto& a : attributes_)
        if (a.type == attribute_type) return a;
    return std::nullopt;
}

MessageBuilder::MessageBuilder(MessageType type, const TransactionId& transaction_id) {
    message_.type_ = type;
    message_.transaction_id_ = transaction_id;
    auto& raw = message_.raw_;
    raw.reserve(128);
    append_big_u16(raw, type.value());
    append_big_u16(raw, 0);
    append_big_u32(raw, MAGIC_COOKIE);
    raw.insert(raw.end(), transaction_id.begin(), transaction_id.end());
}

void MessageBuilder::set_length(std::size_t body_length) {
    boost::endian::store_big_u16(message_.raw_.data() + 2, static_cast<std::uint16_t>(body_length));
}

MessageBuilder& MessageBuilder::fail_too_large(std::uint16_t attribute_type) {
    if (!error_)
        error_ = StunError{StunErrorKind::TooLarge,
                           "STUN attribute " + attribute_name(attribute_type) + " does not fit in the message"};
    return *this;
}

MessageBuilder& MessageBuilder::add(std::uint16_t attribute_type, ByteView value) {
    if (error_) return *this;
    auto& raw = message_.raw_;
    if (value.size() > 0xFFFF || raw.size() + 4 + padded(value.size()) > MAX_MESSAGE_SIZE)
        return fail_too_large(attribute_type);
    append_big_u16(raw, attribute_type);
    append_big_u16(raw, static_cast<std::uint16_t>(value.size()));
    const std::size_t offset = raw.size();
    raw.insert(raw.end(), value.begin(), value.end());
    raw.resize(offset + padded(value.size()), 0);
    message_.attributes_.push_back(
        AttributeRef{attribute_type, static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(value.size())});
    set_length(raw.size() - HEADER_SIZE);
    return *this;
}

MessageBuilder& MessageBuilder::add_text(std::uint16_t attribute_type, std::string_view text) {
    const std::size_t limit = attribute_type == attr::USERNAME ? MAX_USERNAME_BYTES : MAX_TEXT_BYTES;
    if (!error_ && text.size() > limit) {
        error_ = StunError{StunErrorKind::TooLarge, attribute_name(attribute_type) + " is too long"};
        return *this;
    }
    return add(attribute_type, quill::base::bytes_of(text));
}

MessageBuilder& MessageBuilder::add_u32(std::uint16_t attribute_type, std::uint32_t value) {
    std::vector<std::uint8_t> v;
    append_big_u32(v, value);
    return add(attribute_type, v);
}

MessageBuilder& MessageBuilder::add_u64(std::uint16_t attribute_type, std::uint64_t value) {
    std::vector<std::uint8_t> v;
    append_big_u64(v, value);
    return add(attribute_type, v);
}

MessageBuilder& MessageBuilder::add_flag(std::uint16_t attribute_type) { return add(attribute_type, {}); }

MessageBuilder& MessageBuilder::add_address(std::uint16_t attribute_type, const SocketAddress& address) {
    std::vector<std::uint8_t> v{0, static_cast<std::uint8_t>(address.ip.is_v4() ? 0x01 : 0x02)};
    append_big_u16(v, address.port);
    const std::size_t n = address.ip.is_v4() ? 4 : 16;
    v.insert(v.end(), address.ip.bytes().begin(), address.ip.bytes().begin() + static_cast<std::ptrdiff_t>(n));
    return add(attribute_type, v);
}

MessageBuilder& MessageBuilder::add_xor_address(std::uint16_t attribute_type, const SocketAddress& address) {
    // The port is XORed with the cookie's top half, the address with the cookie and, for IPv6, the transaction id.
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(message_.transaction_id_.begin(), message_.transaction_id_.end(), mask.begin() + 4);
    std::vector<std::uint8_t> v{0, static_cast<std::uint8_t>(address.ip.is_v4() ? 0x01 : 0x02)};
    append_big_u16(v, static_cast<std::uint16_t>(address.port ^ (MAGIC_COOKIE >> 16)));
    const std::size_t n = address.ip.is_v4() ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(address.ip.bytes()[i] ^ mask[i]));
    return add(attribute_type, v);
}

MessageBuilder& MessageBuilder::add_error_code(std::uint16_t code, std::string_view reason) {
    if (!error_ && (code < 300 || code > 699 || reason.size() > MAX_TEXT_BYTES)) {
        error_ = StunError{StunErrorKind::BadAttribute, "ERROR-CODE must lie between 300 and 699"};
        return *this;
    }
    std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    v.insert(v.end(), reason.begin(), reason.end());
    return add(attr::ERROR_CODE, v);
}

MessageBuilder& MessageBuilder::add_unknown_attributes(const std::vector<std::uint16_t>& types) {
    std::vector<std::uint8_t> v;
    for (auto t : types) append_big_u16(v, t);
    return add(attr::UNKNOWN_ATTRIBUTES, v);
}

MessageBuilder& MessageBuilder::add_channel_number(std::uint16_t channel) {
    std::vector<std::uint8_t> v;
    append_big_u16(v, channel);
    append_big_u16(v, 0);
    return add(attr::CHANNEL_NUMBER, v);
}

MessageBuilder& MessageBuilder::add_requested_transport(std::uint8_t protocol) {
    const std::array<std::uint8_t, 4> v{protocol, 0, 0, 0};
    return add(attr::REQUESTED_TRANSPORT, v);
}

MessageBuilder& MessageBuilder::add_message_integrity(ByteView key) {
    if (error_) return *this;
    if (message_.raw_.size() + 24 > MAX_MESSAGE_SIZE) return fail_too_large(attr::MESSAGE_INTEGRITY);
    // The HMAC covers the header with the length already counting this attribute.
    set_length(message_.raw_.size() - HEADER_SIZE + 24);
    const auto mac = quill::base::hmac_sha1(key, message_.raw_);
    return add(attr::MESSAGE_INTEGRITY, mac);
}

MessageBuilder& MessageBuilder::add_fingerprint() {
    if (error_) return *this;
    if (message_.raw_.size() + 8 > MAX_MESSAGE_SIZE) return fail_too_large(attr::FINGERPRINT);
    set_length(message_.raw_.size() - HEADER_SIZE + 8);
    return add_u32(attr::FINGERPRINT, quill::base::crc32(message_.raw_) ^ FINGERPRINT_XOR);
}

StunResult<Message> MessageBuilder::build() {
    if (error_) return *error_;
    return std::move(message_);
}

}  // namespace kestrune::stun
