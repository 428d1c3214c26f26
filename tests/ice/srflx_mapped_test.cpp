// Server-reflexive candidates from the NAT 1:1 map: no server is asked, the map names the outside address.

#include "agent_test_support.hpp"

#include "ice/util/log.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;

struct MappedCase {
    std::vector<std::string> nat_1to1_ips;
    std::string expected_address;  // empty: no srflx candidate, and the warning instead
};

asio::awaitable<std::vector<std::shared_ptr<Candidate>>> gather_with(IceAgentConfig config) {
    auto made = co_await ice_agent_new(std::move(config));
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    if (!made) co_return std::vector<std::shared_ptr<Candidate>>{};
    auto events = std::make_shared<Events>();
    record(**made, events);
    EXPECT_TRUE(ice_agent_gather_candidates(**made));
    auto gathered = co_await events->wait_gathered();
    EXPECT_TRUE(gathered);
    auto closed = co_await ice_agent_close(**made);
    EXPECT_TRUE(closed);
    co_return events->gathered();
}

TEST(SrflxMapped, TheMapsSoleExternalIpNamesTheSocketElseAWarning) {
    const std::vector<MappedCase> cases{
        {{"203.0.113.5"}, "203.0.113.5"},
        // Pairs only: the unspecified address the socket is bound to has no external IP.
        {{"203.0.113.5/127.0.0.1"}, ""},
    };
    for (const MappedCase& c : cases) {
        SCOPED_TRACE(c.nat_1to1_ips.front());
        log::Capture capture(log::Level::Warn);
        IceAgentConfig config = loopback_config();
        config.network_types = {NetworkType::Udp4};
        config.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
        config.nat_1to1_ips = c.nat_1to1_ips;
        config.nat_1to1_candidate_type = CandidateType::ServerReflexive;

        async::Runtime runtime;
        auto gathered = runtime.block_on(gather_with(std::move(config)));
        ASSERT_TRUE(gathered);
        std::vector<std::shared_ptr<Candidate>> srflx;
        for (const auto& cand : *gathered)
            if (cand->candidate_type() == CandidateType::ServerReflexive) srflx.push_back(cand);

        if (c.expected_address.empty()) {
            EXPECT_TRUE(srflx.empty());
            bool warned = false;
            for (const auto& r : capture.records())
                warned |= r.message.find("1:1 NAT mapping is enabled but no external IP is found for 0.0.0.0:") !=
                          std::string::npos;
            EXPECT_TRUE(warned);
            continue;
        }
        ASSERT_EQ(srflx.size(), 1u);
        EXPECT_EQ(srflx[0]->address(), c.expected_address);
        ASSERT_TRUE(srflx[0]->related_address());
        EXPECT_EQ(srflx[0]->related_address()->address, "0.0.0.0");
        EXPECT_EQ(srflx[0]->port(), srflx[0]->related_address()->port);
        EXPECT_NE(srflx[0]->port(), 0);
    }
}

}  // namespace
}  // namespace kestrune::test
