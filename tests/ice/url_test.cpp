#include "ice/url/ice_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(IceUrl, ParsesAndPrints) {
    struct Case {
        std::string text;
        SchemeType scheme;
        std::string host;
        std::uint16_t port;
        ProtoType proto;
        std::string printed;
    };
    const Case cases[] = {
        {"stun:192.0.2.1", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp, "stun:192.0.2.1:3478"},
        {"turns:192.0.2.1", SchemeType::Turns, "192.0.2.1", 5349, ProtoType::Tcp, "turns:192.0.2.1:5349?transport=tcp"},
        {"turn:192.0.2.1:443?transport=tcp", SchemeType::Turn, "192.0.2.1", 443, ProtoType::Tcp,
         "turn:192.0.2.1:443?transport=tcp"},
        {"turn:192.0.2.1", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Udp, "turn:192.0.2.1:3478?transport=udp"},
        {"stuns:host", SchemeType::Stuns, "host", 5349, ProtoType::Tcp, "stuns:host:5349"},
        {"stun:[::1]:3478", SchemeType::Stun, "::1", 3478, ProtoType::Udp, "stun:[::1]:3478"},
        // Eight groups, no run of zero groups to compress: printed without brackets.
        {"stun:[2001:db8:1:2:3:4:5:6]", SchemeType::Stun, "2001:db8:1:2:3:4:5:6", 3478, ProtoType::Udp,
         "stun:2001:db8:1:2:3:4:5:6:3478"},
        {"STUN:stun.example.org:19302", SchemeType::Stun, "stun.example.org", 19302, ProtoType::Udp,
         "stun:stun.example.org:19302"},
        {"stun:host:3478", SchemeType::Stun, "host", 3478, ProtoType::Udp, "stun:host:3478"},  // default port, explicit
        {"turn:user:secret@relay.example.org:3479", SchemeType::Turn, "relay.example.org", 3479, ProtoType::Udp,
         "turn:relay.example.org:3479?transport=udp"},
        {"turns:relay.example.org:443?transport=udp", SchemeType::Turns, "relay.example.org", 443, ProtoType::Udp,
         "turns:relay.example.org:443?transport=udp"},
        {"stun:Host.Example", SchemeType::Stun, "Host.Example", 3478, ProtoType::Udp, "stun:Host.Example:3478"},
        {"stun:host/path", SchemeType::Stun, "host", 3478, ProtoType::Udp, "stun:host:3478"},
        {"stun:host:", SchemeType::Stun, "host", 3478, ProtoType::Udp, "stun:host:3478"},
    };
    for (const auto& c : cases) {
        auto url = ice_url_parse(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().text();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->proto, c.proto) << c.text;
        EXPECT_TRUE(url->username.empty() && url->password.empty()) << c.text;
        EXPECT_EQ(url->to_string(), c.printed) << c.text;
    }
}

TEST(IceUrl, Errors) {
    struct Case {
        std::string text;
        IceErrorKind kind;
    };
    const Case cases[] = {
        {"turn://host", IceErrorKind::ErrInvalidUrl},
        {"stun:host//x", IceErrorKind::ErrInvalidUrl},
        {"host", IceErrorKind::ErrSchemeType},
        {"abc:host", IceErrorKind::ErrSchemeType},
        {"stun:host?transport=udp", IceErrorKind::ErrStunQuery},
        {"stuns:host?x", IceErrorKind::ErrStunQuery},
        {"turn:host?transport=udp&x=1", IceErrorKind::ErrInvalidQuery},
        {"turn:host?foo=udp", IceErrorKind::ErrInvalidQuery},
        {"turn:host?transport=UDP", IceErrorKind::ErrProtoType},
        {"turn:host?transport=sctp", IceErrorKind::ErrProtoType},
        {"stun:", IceErrorKind::ErrHost},
        {"stun:host:65536", IceErrorKind::ParseUrl},
        {"stun:host:34x", IceErrorKind::ParseUrl},
        {"stun:[::1", IceErrorKind::ParseUrl},
        {"stun:[zz::1]", IceErrorKind::ParseUrl},
        {"stun:ho st", IceErrorKind::ParseUrl},
        {"stun::3478", IceErrorKind::ParseUrl},
        {"turn:user@", IceErrorKind::ParseUrl},
        {"1stun:host", IceErrorKind::ParseUrl},
        {":host", IceErrorKind::ParseUrl},
    };
    for (const auto& c : cases) {
        auto url = ice_url_parse(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_EQ(url.error().kind(), c.kind) << c.text << " gave " << url.error().debug();
    }
    EXPECT_EQ(ice_url_parse("stun:host:65536").error().text(), "invalid port number");
    EXPECT_EQ(ice_url_parse("turn:host?foo=udp").error().text(), "invalid query");
}

TEST(IceUrl, QueryIsFormDecoded) {
    // Percent escapes and '+' are decoded before the transport is compared.
    EXPECT_EQ(ice_url_parse("turn:host?transport=%74cp")->proto, ProtoType::Tcp);
    EXPECT_EQ(ice_url_parse("turn:host?transport=tcp+").error().kind(), IceErrorKind::ErrProtoType);
    EXPECT_EQ(ice_url_parse("turn:host?&transport=tcp&")->proto, ProtoType::Tcp);  // empty pieces do not count
}

}  // namespace
}  // namespace kestrune
