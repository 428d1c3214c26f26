#include "ice/mdns/mdns_conn.hpp"
#include "ice/net/external_ip_mapper.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using Entries = std::vector<std::string>;

TEST(ExternalIpMapper, LooksUpSoleAndPairedAddresses) {
    struct Lookup {
        const char* local;
        std::optional<const char*> external;  // none: ErrExternalMappedIpNotFound
    };
    struct Case {
        Entries entries;
        std::vector<Lookup> lookups;
    } cases[] = {
        {{"1.2.3.4"}, {{"10.0.0.1", "1.2.3.4"}, {"192.168.0.9", "1.2.3.4"}, {"fe80::1", std::nullopt}}},
        {{"1.2.3.4/10.0.0.1", "1.2.3.5/10.0.0.2"},
         {{"10.0.0.1", "1.2.3.4"}, {"10.0.0.2", "1.2.3.5"}, {"10.0.0.3", std::nullopt}}},
        {{"1.2.3.4", "2001:db8::1"}, {{"10.0.0.1", "1.2.3.4"}, {"fd00::2", "2001:db8::1"}}},
        // Two written forms of one IPv6 address are one key.
        {{"2001:db8::1/fd00:0:0:0::5"}, {{"fd00::5", "2001:db8::1"}, {"fd00::6", std::nullopt}}},
    };
    for (const auto& c : cases) {
        auto map = parse_nat_1to1_ips(CandidateType::Host, c.entries);
        ASSERT_TRUE(map && *map) << c.entries[0];
        for (const auto& l : c.lookups) {
            auto got = ice_external_ip_lookup(**map, l.local);
            if (l.external) {
                EXPECT_EQ(got.value(), *IpAddress::parse(*l.external)) << l.local;
            } else {
                ASSERT_FALSE(got) << l.local;
                EXPECT_EQ(got.error().kind(), IceErrorKind::ErrExternalMappedIpNotFound);
            }
        }
        auto bad = ice_external_ip_lookup(**map, "not-an-ip");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), IceErrorKind::ErrInvalidNat1to1IpMapping);
    }
}

TEST(ExternalIpMapper, RefusesMalformedAndConflictingEntries) {
    const Entries bad[] = {
        {"1.2.3.4", "1.2.3.5"},
        {"1.2.3.4/10.0.0.1", "1.2.3.5"},
        {"1.2.3.5", "1.2.3.4/10.0.0.1"},
        {"1.2.3.4/10.0.0.1", "1.2.3.5/10.0.0.1"},
        {"1.2.3.4/fe80::1"},
        {"1.2.3.4/10.0.0.1/10.0.0.2"},
        {""},
        {"1.2.3.4/"},
        {"1.2.3.4 "},
    };
    for (const auto& entries : bad) {
        auto got = parse_nat_1to1_ips(CandidateType::Host, entries);
        ASSERT_FALSE(got) << entries.back();
        EXPECT_EQ(got.error().kind(), IceErrorKind::ErrInvalidNat1to1IpMapping) << entries.back();
    }
}

TEST(ExternalIpMapper, CandidateTypeAndModeChecks) {
    const std::vector<CandidateType> all{CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
    struct Case {
        CandidateType type;
        Entries entries;
        MulticastDnsMode mode;
        std::vector<CandidateType> types;
        std::optional<IceErrorKind> error;
        bool has_map;
    } cases[] = {
        {CandidateType::Relay, {"1.2.3.4"}, MulticastDnsMode::QueryOnly, all,
         IceErrorKind::ErrUnsupportedNat1to1IpCandidateType, false},
        {CandidateType::PeerReflexive, {"1.2.3.4"}, MulticastDnsMode::QueryOnly, all,
         IceErrorKind::ErrUnsupportedNat1to1IpCandidateType, false},
        {CandidateType::Relay, {}, MulticastDnsMode::QueryOnly, all, std::nullopt, false},
        {CandidateType::Unspecified, {"1.2.3.4"}, MulticastDnsMode::QueryOnly, all, std::nullopt, true},
        {CandidateType::Host, {"1.2.3.4"}, MulticastDnsMode::QueryAndGather, all,
         IceErrorKind::ErrMulticastDnsWithNat1to1IpMapping, false},
        {CandidateType::Host, {"1.2.3.4"}, MulticastDnsMode::QueryOnly, {CandidateType::Relay},
         IceErrorKind::ErrIneffectiveNat1to1IpMappingHost, false},
        {CandidateType::ServerReflexive, {"1.2.3.4"}, MulticastDnsMode::QueryAndGather, {CandidateType::Host},
         IceErrorKind::ErrIneffectiveNat1to1IpMappingSrflx, false},
        {CandidateType::ServerReflexive, {"1.2.3.4"}, MulticastDnsMode::QueryAndGather, all, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto got = ice_external_ip_mapper_new(c.type, c.entries, c.mode, c.types);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), *c.error) << ice_error_kind_name(*c.error);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->has_value(), c.has_map);
        if (c.has_map && c.type == CandidateType::Unspecified) {
            EXPECT_EQ((*got)->candidate_type, CandidateType::Host);
        }
    }
}

TEST(MdnsConnNew, DisabledGivesNoConnectionAndABadAddressIsParseIp) {
    quill::base::async::Runtime rt{4};
    const auto clock = quill::base::async::steady_session_clock();
    auto none = ice_mdns_conn_new(rt.executor(), MulticastDnsMode::Disabled, "", "", clock);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    for (const char* text : {"0.0.0.0", "nonsense:5353", "[0.0.0.0]:5353", "::1:5353", "0.0.0.0:65536"}) {
        auto bad = ice_mdns_conn_new(rt.executor(), MulticastDnsMode::QueryOnly, "", text, clock);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().kind(), IceErrorKind::ParseIp) << text;
    }
}

TEST(MdnsConnNew, GeneratedNamesAreVersionFourUuidsUnderLocal) {
    const std::string a = ice_mdns_name_new();
    EXPECT_EQ(a.size(), 42u);
    EXPECT_TRUE(a.ends_with(".local"));
    EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 1);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_NE(a, ice_mdns_name_new());
}

}  // namespace
}  // namespace kestrune
