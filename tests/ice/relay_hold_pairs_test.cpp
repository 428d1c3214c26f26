// An agent that holds its relay candidates: they are gathered and kept, but no check goes through them until the
// host releases them, after which every relay candidate (gathered before or after) is paired like any other.

#include "agent_test_support.hpp"

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/agent_internal.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;

std::shared_ptr<Candidate> local_of(CandidateType type, const std::string& ip, std::uint16_t port) {
    CandidateParams params;
    params.network = "udp";
    params.address = ip;
    params.port = port;
    params.component = 1;
    if (type == CandidateType::Relay) {
        params.rel_addr = "127.0.0.1";
        params.rel_port = 40000;
    }
    auto made = type == CandidateType::Relay ? new_candidate_relay(std::move(params))
                                             : new_candidate_host(std::move(params));
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
}

// The checklist's pairs as "local type -> remote address:port".
asio::awaitable<std::vector<std::string>> pairs_of(AgentInternal& agent) {
    auto guard = co_await agent.agent_conn->checklist.mutex.lock();
    std::vector<std::string> out;
    for (const auto& p : agent.agent_conn->checklist.value) {
        out.push_back(fmt::format("{} -> {}:{}", candidate_type_name(p->local->candidate_type()), p->remote->address(),
                                  p->remote->port()));
    }
    co_return out;
}

TEST(RelayHoldPairs, HeldRelayCandidatesJoinTheChecklistOnlyOnRelease) {
    async::Runtime runtime;
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        auto config = loopback_config();
        config.hold_relay_candidates = true;
        auto made = co_await ice_agent_new(config);
        CO_ASSERT(made, made.error().text());
        auto agent = *made;
        AgentInternal& internal = *IceAgentParts::internal(*agent);

        co_await ice_add_candidate(IceAgentParts::internal(*agent), local_of(CandidateType::Host, "127.0.0.1", 1001));
        co_await ice_add_candidate(IceAgentParts::internal(*agent), local_of(CandidateType::Relay, "127.0.0.1", 2001));
        auto remote = ice_unmarshal_candidate("candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host");
        CO_ASSERT(remote, "the remote line parses");
        // A candidate refused is left out, as in the program.
        (void)co_await ice_add_remote_candidate_internal(internal, *remote);
        auto before = co_await pairs_of(internal);
        EXPECT_EQ(before, std::vector<std::string>{"host -> 127.0.0.1:5000"});

        co_await ice_release_relay_candidates(*agent);
        auto after = co_await pairs_of(internal);
        EXPECT_EQ(after, (std::vector<std::string>{"host -> 127.0.0.1:5000", "relay -> 127.0.0.1:5000"}));

        // After the release a relay candidate pairs as it is gathered; a second release adds nothing.
        co_await ice_add_candidate(IceAgentParts::internal(*agent), local_of(CandidateType::Relay, "127.0.0.1", 2002));
        co_await ice_release_relay_candidates(*agent);
        auto later = co_await pairs_of(internal);
        EXPECT_EQ(later.size(), 3u);
        auto closed = co_await ice_agent_close(*agent);
        EXPECT_TRUE(closed);
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
}  // namespace kestrune::test
