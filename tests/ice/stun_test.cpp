#include "base/bytes.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_integrity.hpp"
#include "ice/stun/stun_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

ByteView text_bytes(std::string_view s) { return quill::base::bytes_of(s); }

// RFC 5769, 2.1: a Binding request with short-term credentials (password "VOkJxbRl1RmTxUk/WvJxBt"). The padding of
// USERNAME is three blanks, not zeros.
const Bytes SAMPLE_REQUEST{
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// RFC 5769, 2.2: the success response with an IPv4 XOR-MAPPED-ADDRESS, 192.0.2.1 port 32853.
const Bytes SAMPLE_IPV4_RESPONSE{
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769, 2.3: the same with an IPv6 address, 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes SAMPLE_IPV6_RESPONSE{
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

// RFC 5769, 2.4: a request with long-term credentials; zero padding and no FINGERPRINT.
const Bytes SAMPLE_LONG_TERM_REQUEST{
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda,
    0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83,
    0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39,
    0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79,
    0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
    0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71,
    0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};

const std::string SHORT_TERM_PASSWORD = "VOkJxbRl1RmTxUk/WvJxBt";
const TransactionId SAMPLE_ID{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
// マトリックス, and the password "The<SOFT HYPHEN>M<FEMININE ORDINAL>tr<ROMAN NUMERAL NINE>" after SASLprep.
const std::string LONG_TERM_USER = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
const std::string LONG_TERM_PASSWORD = "TheMatrIX";

SocketAddress address(std::string_view ip, std::uint16_t port) { return SocketAddress{*IpAddress::parse(ip), port}; }

TEST(StunVectors, SampleRequestDecodesAndVerifies) {
    auto m = Message::decode(SAMPLE_REQUEST);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->type(), (MessageType{method::BINDING, StunClass::Request}));
    EXPECT_EQ(m->transaction_id(), SAMPLE_ID);
    EXPECT_EQ(get_text(*m, attr::SOFTWARE).value(), "STUN test client");
    EXPECT_EQ(get_u32(*m, attr::PRIORITY).value(), 0x6e0001ffu);
    EXPECT_EQ(get_u64(*m, attr::ICE_CONTROLLED).value(), 0x932ff9b151263b36u);
    EXPECT_EQ(get_username(*m).value(), "evtj:h6vY");
    EXPECT_TRUE(check_message_integrity(*m, text_bytes(SHORT_TERM_PASSWORD)));
    EXPECT_TRUE(check_fingerprint(*m));

    auto wrong = check_message_integrity(*m, text_bytes("VOkJxbRl1RmTxUk/WvJxBT"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, StunErrorKind::IntegrityMismatch);
}

TEST(StunVectors, ResponsesCarryTheMappedAddress) {
    struct Case {
        const Bytes* bytes;
        SocketAddress mapped;
    };
    const Case cases[] = {{&SAMPLE_IPV4_RESPONSE, address("192.0.2.1", 32853)},
                          {&SAMPLE_IPV6_RESPONSE, address("2001:db8:1234:5678:11:2233:4455:6677", 32853)}};
    for (const auto& c : cases) {
        auto m = Message::decode(*c.bytes);
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(m->type(), (MessageType{method::BINDING, StunClass::SuccessResponse}));
        EXPECT_EQ(get_text(*m, attr::SOFTWARE).value(), "test vector");
        EXPECT_EQ(get_xor_mapped_address(*m).value(), c.mapped);
        EXPECT_TRUE(check_message_integrity(*m, text_bytes(SHORT_TERM_PASSWORD)));
        EXPECT_TRUE(check_fingerprint(*m));
    }
}

TEST(StunVectors, LongTermRequestIsRebuiltByteForByte) {
    auto m = Message::decode(SAMPLE_LONG_TERM_REQUEST);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(get_username(*m).value(), LONG_TERM_USER);
    EXPECT_EQ(get_text(*m, attr::NONCE).value(), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_EQ(get_text(*m, attr::REALM).value(), "example.org");
    const auto key = long_term_key(LONG_TERM_USER, "example.org", LONG_TERM_PASSWORD);
    EXPECT_TRUE(check_message_integrity(*m, key));
    EXPECT_EQ(check_fingerprint(*m).error().kind, StunErrorKind::AttributeNotFound);

    // Its padding is zero bytes, so the builder reproduces it exactly.
    auto built = MessageBuilder({method::BINDING, StunClass::Request}, m->transaction_id())
                     .add_text(attr::USERNAME, LONG_TERM_USER)
                     .add_text(attr::NONCE, "f//499k954d6OL34oL9FSTvy64sA")
                     .add_text(attr::REALM, "example.org")
                     .add_message_integrity(key)
                     .build();
    ASSERT_TRUE(built);
    EXPECT_EQ(Bytes(built->bytes().begin(), built->bytes().end()), SAMPLE_LONG_TERM_REQUEST);
}

TEST(StunVectors, BuiltMessagesVerifyWhereTheVectorsPadWithBlanks) {
    // The sample request and responses pad with blanks; building the same parts with zero padding must still give
    // the same header, a valid integrity and a valid fingerprint.
    const auto key = text_bytes(SHORT_TERM_PASSWORD);
    auto request = MessageBuilder({method::BINDING, StunClass::Request}, SAMPLE_ID)
                       .add_text(attr::SOFTWARE, "STUN test client")
                       .add_u32(attr::PRIORITY, 0x6e0001ff)
                       .add_u64(attr::ICE_CONTROLLED, 0x932ff9b151263b36)
                       .add_text(attr::USERNAME, "evtj:h6vY")
                       .add_message_integrity(key)
                       .add_fingerprint()
                       .build();
    ASSERT_TRUE(request);
    const Bytes bytes(request->bytes().begin(), request->bytes().end());
    ASSERT_EQ(bytes.size(), SAMPLE_REQUEST.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 72, SAMPLE_REQUEST.begin()));  // up to USERNAME's pad

    for (const auto& mapped : {address("192.0.2.1", 32853), address("2001:db8:1234:5678:11:2233:4455:6677", 32853)}) {
        auto response = MessageBuilder({method::BINDING, StunClass::SuccessResponse}, SAMPLE_ID)
                            .add_text(attr::SOFTWARE, "test vector")
                            .add_xor_address(attr::XOR_MAPPED_ADDRESS, mapped)
                            .add_message_integrity(key)
                            .add_fingerprint()
                            .build();
        ASSERT_TRUE(response);
        const Bytes& vector = mapped.ip.is_v4() ? SAMPLE_IPV4_RESPONSE : SAMPLE_IPV6_RESPONSE;
        ASSERT_EQ(response->bytes().size(), vector.size());
        // The XOR-MAPPED-ADDRESS attribute is byte for byte the vector's.
        EXPECT_TRUE(std::equal(response->bytes().begin() + 36, response->bytes().begin() + 40 + (mapped.ip.is_v4() ? 8 : 20),
                               vector.begin() + 36));
        auto decoded = Message::decode(response->bytes());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(get_xor_mapped_address(*decoded).value(), mapped);
        EXPECT_TRUE(check_message_integrity(*decoded, key));
        EXPECT_TRUE(check_fingerprint(*decoded));
    }
}

TEST(StunMessage, TypeInterleavesMethodAndClass) {
    struct Case {
        MessageType type;
        std::uint16_t value;
    };
    const Case cases[] = {
        {{method::BINDING, StunClass::Request}, 0x0001},
        {{method::BINDING, StunClass::Indication}, 0x0011},
        {{method::BINDING, StunClass::SuccessResponse}, 0x0101},
        {{method::BINDING, StunClass::ErrorResponse}, 0x0111},
        {{method::ALLOCATE, StunClass::Request}, 0x0003},
        {{method::CHANNEL_BIND, StunClass::ErrorResponse}, 0x0119},
        {{method::SEND, StunClass::Indication}, 0x0016},
        {{method::DATA, StunClass::Indication}, 0x0017},
        {{0x0FFF, StunClass::ErrorResponse}, 0x3FFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.value(), c.value);
        EXPECT_EQ(MessageType::from_value(c.value), c.type);
    }
}

TEST(StunMessage, TurnAttributesRoundTrip) {
    const auto id = new_transaction_id();
    const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};
    auto m = MessageBuilder({method::ALLOCATE, StunClass::ErrorResponse}, id)
                 .add_error_code(401, "Unauthorized")
                 .add_unknown_attributes({0x0031, 0x8001, 0x0042})
                 .add_text(attr::REALM, "quill.test")
                 .add_text(attr::NONCE, "abc")
                 .add_channel_number(0x4001)
                 .add_u32(attr::LIFETIME, 600)
                 .add_xor_address(attr::XOR_PEER_ADDRESS, address("fd00::7", 9))
                 .add_xor_address(attr::XOR_RELAYED_ADDRESS, address("203.0.113.4", 50000))
                 .add_address(attr::MAPPED_ADDRESS, address("198.51.100.2", 1))
                 .add(attr::DATA, payload)
                 .add_requested_transport(PROTO_UDP)
                 .add_flag(attr::DONT_FRAGMENT)
                 .add_flag(attr::USE_CANDIDATE)
                 .build();
    ASSERT_TRUE(m);
    auto d = Message::decode(m->bytes());
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->transaction_id(), id);
    EXPECT_EQ(get_error_code(*d).value(), (ErrorCode{401, "Unauthorized"}));
    EXPECT_EQ(get_unknown_attributes(*d).value(), (std::vector<std::uint16_t>{0x0031, 0x8001, 0x0042}));
    EXPECT_EQ(get_text(*d, attr::REALM).value(), "quill.test");
    EXPECT_EQ(get_channel_number(*d).value(), 0x4001);
    EXPECT_EQ(get_u32(*d, attr::LIFETIME).value(), 600u);
    EXPECT_EQ(get_xor_address(*d, attr::XOR_PEER_ADDRESS).value(), address("fd00::7", 9));
    EXPECT_EQ(get_xor_address(*d, attr::XOR_RELAYED_ADDRESS).value(), address("203.0.113.4", 50000));
    EXPECT_EQ(get_address(*d, attr::MAPPED_ADDRESS).value(), address("198.51.100.2", 1));
    EXPECT_EQ(get_data(*d).value(), payload);
    EXPECT_EQ(get_requested_transport(*d).value(), PROTO_UDP);
    EXPECT_TRUE(d->contains(attr::DONT_FRAGMENT));
    EXPECT_TRUE(d->contains(attr::USE_CANDIDATE));
    EXPECT_FALSE(d->contains(attr::ICE_CONTROLLING));
    EXPECT_EQ(get_username(*d).error().kind, StunErrorKind::AttributeNotFound);
}

TEST(StunMessage, MalformedInputIsAnErrorValue) {
    auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    Bytes truncated_attribute = SAMPLE_IPV4_RESPONSE;
    truncated_attribute[3] = 0x40;  // claims 4 more bytes than it has
    const Bytes cases[] = {
        {},
        Bytes(19, 0),
        with(SAMPLE_REQUEST, 0, 0x80),   // top bits set
        with(SAMPLE_REQUEST, 4, 0x22),   // no magic cookie
        with(SAMPLE_REQUEST, 3, 0x59),   // length not a multiple of 4
        with(SAMPLE_REQUEST, 3, 0x54),   // length shorter than the message
        truncated_attribute,
        with(SAMPLE_REQUEST, 23, 0x11),  // SOFTWARE's length runs past the end
        Bytes{0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x06, 0x00,
              0x01},  // attribute header fits, its padded value does not
    };
    for (const auto& c : cases) {
        auto m = Message::decode(c);
        ASSERT_FALSE(m) << "case of " << c.size() << " bytes";
        EXPECT_EQ(m.error().kind, StunErrorKind::Malformed);
    }

    // Well-formed messages with malformed attribute values.
    auto bad_values = MessageBuilder({method::BINDING, StunClass::SuccessResponse}, SAMPLE_ID)
                          .add(attr::XOR_MAPPED_ADDRESS, Bytes{0, 3, 0, 0, 1, 2, 3, 4})  // family 3
                          .add(attr::PRIORITY, Bytes{1, 2, 3})
                          .add(attr::ERROR_CODE, Bytes{0, 0, 2, 0})  // class 2
                          .add(attr::MESSAGE_INTEGRITY, Bytes(19, 0))
                          .build();
    ASSERT_TRUE(bad_values);
    EXPECT_EQ(get_xor_mapped_address(*bad_values).error().kind, StunErrorKind::BadAttribute);
    EXPECT_EQ(get_u32(*bad_values, attr::PRIORITY).error().kind, StunErrorKind::BadAttribute);
    EXPECT_EQ(get_error_code(*bad_values).error().kind, StunErrorKind::BadAttribute);
    EXPECT_EQ(check_message_integrity(*bad_values, text_bytes("x")).error().kind, StunErrorKind::BadAttribute);
}

TEST(StunMessage, TamperingIsCaughtByIntegrityAndFingerprint) {
    Bytes changed = SAMPLE_REQUEST;
    changed[47] ^= 0x01;  // one bit of PRIORITY
    auto m = Message::decode(changed);
    ASSERT_TRUE(m);
    EXPECT_EQ(check_message_integrity(*m, text_bytes(SHORT_TERM_PASSWORD)).error().kind,
              StunErrorKind::IntegrityMismatch);
    EXPECT_EQ(check_fingerprint(*m).error().kind, StunErrorKind::FingerprintMismatch);

    // A wrong FINGERPRINT alone leaves MESSAGE-INTEGRITY valid: the two are checked apart.
    Bytes bad_crc = SAMPLE_REQUEST;
    bad_crc.back() ^= 0xFF;
    auto f = Message::decode(bad_crc);
    ASSERT_TRUE(f);
    EXPECT_TRUE(check_message_integrity(*f, text_bytes(SHORT_TERM_PASSWORD)));
    EXPECT_FALSE(check_fingerprint(*f));
}

TEST(StunMessage, AttributesAfterIntegrityAreNotTrusted) {
    // Appending USE-CANDIDATE after MESSAGE-INTEGRITY must not smuggle it into an authenticated request.
    Bytes b(SAMPLE_LONG_TERM_REQUEST);
    b.insert(b.end(), {0x00, 0x25, 0x00, 0x00});
    b[3] = static_cast<std::uint8_t>(b[3] + 4);
    auto m = Message::decode(b);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->contains(attr::USE_CANDIDATE));
    EXPECT_TRUE(check_message_integrity(*m, long_term_key(LONG_TERM_USER, "example.org", LONG_TERM_PASSWORD)));
}

TEST(StunMessage, BuilderRefusesWhatDoesNotFit) {
    auto big = MessageBuilder({method::SEND, StunClass::Indication}, SAMPLE_ID).add(attr::DATA, Bytes(0xFFF0, 7)).add(attr::DATA, Bytes(16, 1)).build();
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, StunErrorKind::TooLarge);
    auto long_name = MessageBuilder({method::BINDING, StunClass::Request}, SAMPLE_ID)
                         .add_text(attr::USERNAME, std::string(513, 'u'))
                         .build();
    EXPECT_FALSE(long_name);
    // The largest message that fits still builds and decodes.
    auto fits = MessageBuilder({method::SEND, StunClass::Indication}, SAMPLE_ID).add(attr::DATA, Bytes(0xFFFF - 4 - 3, 7)).build();
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->bytes().size(), MAX_MESSAGE_SIZE - 3);
    EXPECT_TRUE(Message::decode(fits->bytes()));
}

TEST(StunMessage, RecognisesStunByHeader) {
    EXPECT_TRUE(is_stun_message(SAMPLE_REQUEST));
    EXPECT_FALSE(is_stun_message(ByteView(SAMPLE_REQUEST).first(19)));
    Bytes rtp = SAMPLE_REQUEST;
    rtp[0] = 0x80;
    EXPECT_FALSE(is_stun_message(rtp));
}

}  // namespace
}  // namespace kestrune::stun
