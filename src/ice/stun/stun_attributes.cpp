#include "ice/stun/stun_attributes.hpp"

#include "ice/util/big_endian.hpp"

#include <fmt/format.h>

namespace kestrune::stun {
namespace {

StunResult<ByteView> value_of(const Message& m, std::uint16_t type) {
    const auto a = m.find(type);
    if (!a) return StunError{StunErrorKind::AttributeNotFound, "attribute " + attribute_name(type) + " not found"};
    return m.value(*a);
}

StunError bad(std::uint16_t type, std::string_view why) {
    return StunError{StunErrorKind::BadAttribute, fmt::format("bad {} attribute: {}", attribute_name(type), why)};
}

// The common layout of MAPPED-ADDRESS and the XOR kinds: reserved byte, family, port, address.
StunResult<SocketAddress> read_address(ByteView v, std::uint16_t type, const std::array<std::uint8_t, 16>* mask) {
    if (v.size() < 4) return bad(type, "too short");
    const std::uint8_t family = v[1];
    if (family != 0x01 && family != 0x02) return bad(type, "unknown address family");
    const std::size_t n = family == 0x01 ? 4 : 16;
    if (v.size() != 4 + n) return bad(type, "wrong length for its family");
    std::uint16_t port = read_big_u16(v, 2);
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(v[4 + i] ^ (mask ? (*mask)[i] : 0));
    if (mask) port = static_cast<std::uint16_t>(port ^ (MAGIC_COOKIE >> 16));
    SocketAddress out;
    out.port = port;
    out.ip = n == 4 ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}) : IpAddress::v6(bytes);
    return out;
}

}  // namespace

std::string attribute_name(std::uint16_t type) {
    switch (type) {
        case attr::MAPPED_ADDRESS: return "MAPPED-ADDRESS";
        case attr::USERNAME: return "USERNAME";
        case attr::MESSAGE_INTEGRITY: return "MESSAGE-INTEGRITY";
        case attr::ERROR_CODE: return "ERROR-CODE";
        case attr::UNKNOWN_ATTRIBUTES: return "UNKNOWN-ATTRIBUTES";
        case attr::CHANNEL_NUMBER: return "CHANNEL-NUMBER";
        case attr::LIFETIME: return "LIFETIME";
        case attr::XOR_PEER_ADDRESS: return "XOR-PEER-ADDRESS";
        case attr::DATA: return "DATA";
        case attr::REALM: return "REALM";
        case attr::NONCE: return "NONCE";
        case attr::XOR_RELAYED_ADDRESS: return "XOR-RELAYED-ADDRESS";
        case attr::REQUESTED_TRANSPORT: return "REQUESTED-TRANSPORT";
        case attr::DONT_FRAGMENT: return "DONT-FRAGMENT";
        case attr::XOR_MAPPED_ADDRESS: return "XOR-MAPPED-ADDRESS";
        case attr::PRIORITY: return "PRIORITY";
        case attr::USE_CANDIDATE: return "USE-CANDIDATE";
        case attr::SOFTWARE: return "SOFTWARE";
        case attr::FINGERPRINT: return "FINGERPRINT";
        case attr::ICE_CONTROLLED: return "ICE-CONTROLLED";
        case attr::ICE_CONTROLLING: return "ICE-CONTROLLING";
        default: return fmt::format("0x{:04x}", type);
    }
}

StunResult<std::string> get_text(const Message& m, std::uint16_t type) {
    auto v = value_of(m, type);
    if (!v) return v.error();
    const std::size_t limit = type == attr::USERNAME ? MAX_USERNAME_BYTES : MAX_TEXT_BYTES;
    if (v->size() > limit) return bad(type, "too long");
    return std::string(reinterpret_cast<const char*>(v->data()), v->size());
}

StunResult<std::string> get_username(const Message& m) { return get_text(m, attr::USERNAME); }

StunResult<std::uint32_t> get_u32(const Message& m, std::uint16_t type) {
    auto v = value_of(m, type);
    if (!v) return v.error();
    if (v->size() != 4) return bad(type, "not 4 bytes");
    return read_big_u32(*v, 0);
}

StunResult<std::uint64_t> get_u64(const Message& m, std::uint16_t type) {
    auto v = value_of(m, type);
    if (!v) return v.error();
    if (v->size() != 8) return bad(type, "not 8 bytes");
    return boost::endian::load_big_u64(v->data());
}

StunResult<SocketAddress> get_address(const Message& m, std::uint16_t type) {
    auto v = value_of(m, type);
    if (!v) return v.error();
    return read_address(*v, type, nullptr);
}

StunResult<SocketAddress> get_xor_address(const Message& m, std::uint16_t type) {
    auto v = value_of(m, type);
    if (!v) return v.error();
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(m.transaction_id().begin(), m.transaction_id().end(), mask.begin() + 4);
    return read_address(*v, type, &mask);
}

StunResult<SocketAddress> get_xor_mapped_address(const Message& m) { return get_xor_address(m, attr::XOR_MAPPED_ADDRESS); }

StunResult<ErrorCode> get_error_code(const Message& m) {
    auto v = value_of(m, attr::ERROR_CODE);
    if (!v) return v.error();
    if (v->size() < 4) return bad(attr::ERROR_CODE, "too short");
    if (v->size() > 4 + MAX_TEXT_BYTES) return bad(attr::ERROR_CODE, "reason too long");
    const unsigned klass = (*v)[2] & 0x07;
    const unsigned number = (*v)[3];
    if (klass < 3 || klass > 6 || number > 99) return bad(attr::ERROR_CODE, "code out of range");
    ErrorCode e;
    e.code = static_cast<std::uint16_t>(klass * 100 + number);
    e.reason.assign(reinterpret_cast<const char*>(v->data()) + 4, v->size() - 4);
    return e;
}

StunResult<std::vector<std::uint16_t>> get_unknown_attributes(const Message& m) {
    auto v = value_of(m, attr::UNKNOWN_ATTRIBUTES);
    if (!v) return v.error();
    if (v->size() % 2 != 0) return bad(attr::UNKNOWN_ATTRIBUTES, "odd length");
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < v->size(); i += 2) out.push_back(read_big_u16(*v, i));
    return out;
}

StunResult<std::uint16_t> get_channel_number(const Message& m) {
    auto v = value_of(m, attr::CHANNEL_NUMBER);
    if (!v) return v.error();
    if (v->size() != 4) return bad(attr::CHANNEL_NUMBER, "not 4 bytes");
    return read_big_u16(*v, 0);
}

StunResult<std::uint8_t> get_requested_transport(const Message& m) {
    auto v = value_of(m, attr::REQUESTED_TRANSPORT);
    if (!v) return v.error();
    if (v->size() != 4) return bad(attr::REQUESTED_TRANSPORT, "not 4 bytes");
    return (*v)[0];
}

StunResult<std::vector<std::uint8_t>> get_data(const Message& m) {
    auto v = value_of(m, attr::DATA);
    if (!v) return v.error();
    return std::vector<std::uint8_t>(v->begin(), v->end());
}

}  // namespace kestrune::stun
