#pragma once
// STUN messages (RFC 8489): the 20-byte header, the attribute list, and the builder that appends attributes in
// order, MESSAGE-INTEGRITY and FINGERPRINT computed over what precedes them.

#include "base/bytes.hpp"
#include "ice/stun/stun_error.hpp"
#include "ice/util/ip_address.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::stun {

using quill::base::ByteView;

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t HEADER_SIZE = 20;
// The length field counts the bytes after the header in 16 bits.
inline constexpr std::size_t MAX_MESSAGE_SIZE = HEADER_SIZE + 0xFFFF;

using TransactionId = std::array<std::uint8_t, 12>;

// 96 bits from the random source.
TransactionId new_transaction_id();

enum class StunClass : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

namespace method {
inline constexpr std::uint16_t BINDING = 0x001;
inline constexpr std::uint16_t ALLOCATE = 0x003;
inline constexpr std::uint16_t REFRESH = 0x004;
inline constexpr std::uint16_t SEND = 0x006;
inline constexpr std::uint16_t DATA = 0x007;
inline constexpr std::uint16_t CREATE_PERMISSION = 0x008;
inline constexpr std::uint16_t CHANNEL_BIND = 0x009;
}  // namespace method

// The message type: a 12-bit method and a class, whose bits interleave in the 14-bit field.
struct MessageType {
    std::uint16_t method = method::BINDING;
    StunClass klass = StunClass::Request;

    std::uint16_t value() const;
    static MessageType from_value(std::uint16_t value);
    friend bool operator==(const MessageType&, const MessageType&) = default;
};

// Whether the bytes look like a STUN message: at least a header, the two top bits clear and the magic cookie.
bool is_stun_message(ByteView bytes);

// One attribute as found in a message: its type and where its value lies in the message's bytes.
struct AttributeRef {
    std::uint16_t type = 0;
    std::uint16_t offset = 0;  // of the value, from the start of the message
    std::uint16_t length = 0;  // of the value, without padding
};

class Message {
public:
    // A decoded message owns a copy of its bytes. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT, and
    // any after FINGERPRINT, are not covered by the checks and are left out of the list (RFC 8489, 14.5 and 14.7).
    static StunResult<Message> decode(ByteView bytes);

    MessageType type() const { return type_; }
    const TransactionId& transaction_id() const { return transaction_id_; }
    const std::vector<AttributeRef>& attributes() const { return attributes_; }
    // The encoded message.
    ByteView bytes() const { return raw_; }

    bool contains(std::uint16_t attribute_type) const;
    // The first attribute of that type.
    std::optional<AttributeRef> find(std::uint16_t attribute_type) const;
    ByteView value(const AttributeRef& a) const { return ByteView(raw_).subspan(a.offset, a.length); }

private:
    friend class MessageBuilder;
    MessageType type_;
    TransactionId transaction_id_{};
    std::vector<AttributeRef> attributes_;
    std::vector<std::uint8_t> raw_;
};

// Builds a message part by part, in the order of the calls. The first failure (a value or message past the size
// limits) is kept and reported by build().
class MessageBuilder {
public:
    MessageBuilder(MessageType type, const TransactionId& transaction_id);

    // Any attribute, padded with zero bytes to a multiple of 4.
    MessageBuilder& add(std::uint16_t attribute_type, ByteView value);
    MessageBuilder& add_text(std::uint16_t attribute_type, std::string_view text);  // USERNAME, REALM, NONCE, SOFTWARE
    MessageBuilder& add_u32(std::uint16_t attribute_type, std::uint32_t value);      // PRIORITY, LIFETIME
    MessageBuilder& add_u64(std::uint16_t attribute_type, std::uint64_t value);      // ICE-CONTROLLED, ICE-CONTROLLING
    MessageBuilder& add_flag(std::uint16_t attribute_type);                          // USE-CANDIDATE, DONT-FRAGMENT
    MessageBuilder& add_address(std::uint16_t attribute_type, const SocketAddress& address);  // MAPPED-ADDRESS
    // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS
    MessageBuilder& add_xor_address(std::uint16_t attribute_type, const SocketAddress& address);
    MessageBuilder& add_error_code(std::uint16_t code, std::string_view reason);
    MessageBuilder& add_unknown_attributes(const std::vector<std::uint16_t>& types);
    MessageBuilder& add_channel_number(std::uint16_t channel);
    MessageBuilder& add_requested_transport(std::uint8_t protocol);
    // HMAC-SHA1 over the message so far, with the length field counting this attribute. The key is the password's
    // bytes for short-term credentials, or long_term_key() for long-term ones.
    MessageBuilder& add_message_integrity(ByteView key);
    // CRC-32 over the message so far XOR 0x5354554e, the length field counting this attribute.
    MessageBuilder& add_fingerprint();

    // Gives the message; the builder is spent afterwards.
    StunResult<Message> build();

private:
    void set_length(std::size_t body_length);
    MessageBuilder& fail_too_large(std::uint16_t attribute_type);
    Message message_;
    std::optional<StunError> error_;
};

}  // namespace kestrune::stun
