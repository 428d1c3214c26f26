// The agent's life apart from a successful connection: creation refusals, gathering rules, a close that meets a
// running gathering or a waiting connect, the handle's states and its close's wait for the agent's tasks, the limit
// of the checking phase, and the process-wide source filter.

#include "agent_test_support.hpp"

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/inbound_source_filter.hpp"
#include "ice/net/udp_conn.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "support/manual_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;
using ConnResult = Result<std::shared_ptr<PacketConn>>;

class AgentLifecycle : public ::testing::Test {
protected:
    async::Runtime runtime;
};

asio::awaitable<void> pause(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Polls the gathering state until it reads complete; false when it does not in time.
asio::awaitable<bool> wait_gathering_complete(IceAgent& agent) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (agent.gathering_state() != GatheringState::Complete) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await pause(5ms);
    }
    co_return true;
}

// Runs a connect operation as a task of its own; its result arrives on the returned channel.
async::Receiver<ConnResult> start_connect(asio::any_io_executor executor, std::shared_ptr<IceAgent> agent,
                                          bool controlling, async::Receiver<bool> cancel, std::string ufrag,
                                          std::string pwd) {
    auto [tx, rx] = async::make_channel<ConnResult>(1);
    auto task = [](std::shared_ptr<IceAgent> a, bool c, async::Receiver<bool> cancel_rx, std::string u, std::string p,
                   async::Sender<ConnResult> out) -> asio::awaitable<void> {
        ConnResult r = IceError::other("not run");
        if (c)
            r = co_await ice_connect_controlling(*a, std::move(cancel_rx), std::move(u), std::move(p));
        else
            r = co_await ice_connect_controlled(*a, std::move(cancel_rx), std::move(u), std::move(p));
        (void)out.try_send(std::move(r));  // a dropped one shows as the test's wait failing
    };
    asio::co_spawn(executor,
                   task(std::move(agent), controlling, std::move(cancel), std::move(ufrag), std::move(pwd),
                        std::move(tx)),
                   asio::detached);
    return std::move(rx);
}

asio::awaitable<ConnResult> connect_result(async::Receiver<ConnResult>& rx) {
    auto got = co_await async::with_timeout(rx.receive(), PATIENCE);
    if (!got) co_return IceError::other("the connect did not end");
    co_return std::move(*got);
}

asio::awaitable<std::shared_ptr<IceAgent>> new_agent(IceAgentConfig config) {
    auto made = co_await ice_agent_new(std::move(config));
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    co_return made ? *made : nullptr;
}

// Each of the two timeouts whose sum limits the checking phase, in the tests that wait for that limit: far past the
// test's patience, so that only the agents' clock, moved by the test, can bring it.
constexpr Duration FAR_TIMEOUT = 30s;

// A clock for the agents that keeps real time, so that checks and answers take their usual pace.
std::shared_ptr<quill::test::ManualClock> real_paced_clock() {
    auto clock = std::make_shared<quill::test::ManualClock>();
    clock->follow_real_time();
    return clock;
}

// A socket that takes checks and never answers, given to an agent as a remote candidate. Its first check tells
// the test that the agent's check loop has begun its checking phase (and so counts the phase from then on).
struct SilentRemote {
    std::shared_ptr<UdpConn> socket;

    static std::optional<SilentRemote> bind(asio::any_io_executor executor) {
        auto bound = UdpConn::bind(std::move(executor), SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
        if (!bound) return std::nullopt;
        return SilentRemote{*bound};
    }
    std::shared_ptr<Candidate> candidate() const {
        const auto port = socket->local_addr()->port;
        auto parsed = ice_unmarshal_candidate(fmt::format("1 1 udp 2130706431 127.0.0.1 {} typ host", port));
        return parsed ? *parsed : nullptr;
    }
    asio::awaitable<bool> first_check() {
        std::array<std::uint8_t, 1500> buf{};
        auto got = co_await async::with_timeout(socket->recv_from(buf), PATIENCE);
        co_return got && *got;
    }
};

// A network whose binds wait until the test lets them through, so that the test can act while gathering runs.
class HeldNetwork final : public NetworkAccess {
public:
    explicit HeldNetwork(asio::any_io_executor executor) : real_(make_os_network(std::move(executor))) {}

    asio::awaitable<std::vector<Interface>> interfaces() override {
        co_return std::vector<Interface>{Interface{"lo", {InterfaceAddress{*IpAddress::parse("127.0.0.1"), 8}}}};
    }
    asio::awaitable<IoResult<std::shared_ptr<PacketConn>>> bind_udp(SocketAddress addr) override {
        bind_requested.close();
        co_await release.wait();
        auto conn = co_await real_->bind_udp(addr);
        if (conn) {
            std::lock_guard lock(mutex_);
            bound_.push_back(*conn);
        }
        co_return conn;
    }
    std::vector<std::shared_ptr<PacketConn>> bound() {
        std::lock_guard lock(mutex_);
        return bound_;
    }

    async::CloseSignal bind_requested;
    async::CloseSignal release;

private:
    std::shared_ptr<NetworkAccess> real_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<PacketConn>> bound_;
};

// An agent whose gathering has begun and waits at its first socket, with its events recorded: the test lets the
// gathering go on with `network->release`.
struct HeldGathering {
    std::shared_ptr<HeldNetwork> network;
    std::shared_ptr<IceAgent> agent;
    std::shared_ptr<Events> events;
};
// `clock` is the agent's, when the test drives it.
asio::awaitable<std::optional<HeldGathering>> held_gathering(
    std::shared_ptr<quill::base::async::SessionClock> clock = nullptr) {
    auto executor = co_await asio::this_coro::executor;
    HeldGathering held{std::make_shared<HeldNetwork>(executor), nullptr, std::make_shared<Events>()};
    auto config = loopback_config();
    config.network_access = held.network;
    if (clock) config.clock = std::move(clock);
    held.agent = co_await new_agent(std::move(config));
    if (!held.agent) co_return std::nullopt;
    record(*held.agent, held.events);
    if (!ice_agent_gather_candidates(*held.agent)) {
        ADD_FAILURE() << "gathering did not start";
        co_return std::nullopt;
    }
    auto requested = co_await async::with_timeout(held.network->bind_requested.wait(), PATIENCE);
    if (!requested) {
        ADD_FAILURE() << "gathering never asked for a socket";
        co_return std::nullopt;
    }
    co_return held;
}

TEST_F(AgentLifecycle, CreationRefusesBadConfigurations) {
    struct Case {
        const char* name;
        void (*change)(IceAgentConfig&);
        IceErrorKind error;
    };
    const Case cases[] = {
        {"two labels", [](IceAgentConfig& c) { c.mdns_host_name = "a.b.local"; },
         IceErrorKind::ErrInvalidMulticastDnshostName},
        {"upper case", [](IceAgentConfig& c) { c.mdns_host_name = "host.LOCAL"; },
         IceErrorKind::ErrInvalidMulticastDnshostName},
        {"no dot", [](IceAgentConfig& c) { c.mdns_host_name = "hostlocal"; },
         IceErrorKind::ErrInvalidMulticastDnshostName},
        {"lite gathering more than host",
         [](IceAgentConfig& c) {
             c.lite = true;
             c.candidate_types.clear();
         },
         IceErrorKind::ErrLiteUsingNonHostCandidates},
        {"servers without srflx or relay",
         [](IceAgentConfig& c) { c.server_urls.push_back(*ice_url_parse("stun:127.0.0.1:3478")); },
         IceErrorKind::ErrUselessUrlsProvided},
        {"relay NAT mapping",
         [](IceAgentConfig& c) {
             c.nat_1to1_ips = {"203.0.113.7"};
             c.nat_1to1_candidate_type = CandidateType::Relay;
         },
         IceErrorKind::ErrUnsupportedNat1to1IpCandidateType},
        {"ufrag of 2 bytes", [](IceAgentConfig& c) { c.local_ufrag = "ab"; },
         IceErrorKind::ErrLocalUfragInsufficientBits},
        {"password of 15 bytes", [](IceAgentConfig& c) { c.local_pwd = "123456789012345"; },
         IceErrorKind::ErrLocalPwdInsufficientBits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = loopback_config();
        c.change(config);
        auto made = runtime.block_on(ice_agent_new(std::move(config)));
        ASSERT_TRUE(made);
        ASSERT_FALSE(*made);
        EXPECT_EQ(made->error(), c.error);
    }

    // The shortest accepted credentials and a one-label name pass.
    auto config = loopback_config();
    config.local_ufrag = "abc";
    config.local_pwd = "1234567890123456";
    config.mdns_host_name = "x.local";
    auto made = runtime.block_on(ice_agent_new(std::move(config)));
    ASSERT_TRUE(made && *made);
    EXPECT_TRUE(runtime.block_on(ice_agent_close(***made)));
    EXPECT_TRUE(runtime.block_on(all_tasks_ended(***made)));
}

TEST_F(AgentLifecycle, TimingsTakeDefaultsOnlyWhenAbsent) {
    IceAgentConfig config;
    auto t = ice_agent_timings(config);
    EXPECT_EQ(t.check_interval, 200ms);
    EXPECT_EQ(t.disconnected_timeout, 5s);
    EXPECT_EQ(t.failed_timeout, 25s);
    EXPECT_EQ(t.keepalive_interval, 2s);
    EXPECT_EQ(t.srflx_acceptance_wait, 500ms);
    EXPECT_EQ(t.prflx_acceptance_wait, 1s);
    EXPECT_EQ(t.relay_acceptance_wait, 2s);
    EXPECT_EQ(t.max_binding_requests, 7);

    config.check_interval = 1ns;
    config.max_binding_requests = 0;
    config.prflx_acceptance_wait = Duration::zero();
    config.failed_timeout = Duration::zero();
    t = ice_agent_timings(config);
    EXPECT_EQ(t.check_interval, 1ns);
    EXPECT_EQ(t.max_binding_requests, 0);
    EXPECT_EQ(t.prflx_acceptance_wait, Duration::zero());
    EXPECT_EQ(t.failed_timeout, Duration::zero());
}

TEST_F(AgentLifecycle, GatheringNeedsAHandlerRunsOnceAndEndsWithOneMarker) {
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        auto config = loopback_config();
        config.ip_filter = [](const IpAddress&) { return false; };  // no usable address at all
        auto agent = co_await new_agent(std::move(config));
        CO_ASSERT(agent, "");
        EXPECT_EQ(ice_agent_gather_candidates(*agent).error(), IceErrorKind::ErrNoOnCandidateHandler);
        auto events = std::make_shared<Events>();
        record(*agent, events);
        EXPECT_TRUE(ice_agent_gather_candidates(*agent));
        EXPECT_EQ(ice_agent_gather_candidates(*agent).error(), IceErrorKind::ErrMultipleGatherAttempted);
        const bool gathered = co_await events->wait_gathered();
        EXPECT_TRUE(gathered);
        EXPECT_TRUE(events->gathered().empty());
        EXPECT_EQ(ice_agent_gather_candidates(*agent).error(), IceErrorKind::ErrMultipleGatherAttempted);
        auto closed = co_await ice_agent_close(*agent);
        EXPECT_TRUE(closed);
        const bool ended = co_await all_tasks_ended(*agent);
        EXPECT_TRUE(ended);
        std::lock_guard lock(events->mutex);
        EXPECT_EQ(events->end_markers, 1);
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// A candidate that gathering finishes after the close is closed at once: it must not keep its socket and receive
// task alive, and it is never announced.
TEST_F(AgentLifecycle, CloseDuringGatheringClosesLateCandidates) {
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        auto held = co_await held_gathering();
        CO_ASSERT(held, "");

        // Gathering runs: no restart now.
        std::string empty_ufrag, empty_pwd;
        auto restart = co_await ice_agent_restart(*held->agent, std::move(empty_ufrag), std::move(empty_pwd));
        EXPECT_EQ(restart.error(), IceErrorKind::ErrRestartWhenGathering);

        auto closed = co_await ice_agent_close(*held->agent);
        CO_ASSERT(closed, "");
        held->network->release.close();
        const bool complete = co_await wait_gathering_complete(*held->agent);
        CO_ASSERT(complete, "gathering did not complete");

        const auto bound = held->network->bound();
        CO_ASSERT(!bound.empty(), "no socket was bound");
        for (const auto& conn : bound) {
            std::array<std::uint8_t, 1> byte{0};
            const SocketAddress discard{*IpAddress::parse("127.0.0.1"), 9};
            auto sent = co_await conn->send_to(byte, discard);
            EXPECT_FALSE(sent) << "a late candidate's socket is still open";
        }
        EXPECT_TRUE(held->events->gathered().empty());
        const bool ended = co_await all_tasks_ended(*held->agent);
        EXPECT_TRUE(ended) << "a late candidate's receive task still runs";
        std::lock_guard lock(held->events->mutex);
        EXPECT_EQ(held->events->end_markers, 0) << "the end of candidates reached a closed agent's handler";
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// A remote candidate that never answers: the checking phase ends in Failed after both timeouts, the waiting
// connect does not pretend success, and the close ends it with an error.
TEST_F(AgentLifecycle, CheckingFailsAtItsLimitAndCloseEndsAWaitingConnect) {
    auto outcome = runtime.block_on([](std::shared_ptr<quill::test::ManualClock> clock) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto config = loopback_config();
        config.disconnected_timeout = FAR_TIMEOUT;
        config.failed_timeout = FAR_TIMEOUT;
        config.clock = clock;
        auto agent = co_await new_agent(std::move(config));
        CO_ASSERT(agent, "");
        auto events = std::make_shared<Events>();
        record(*agent, events);
        CO_ASSERT(ice_agent_gather_candidates(*agent), "");
        const bool gathered = co_await events->wait_gathered();
        CO_ASSERT(gathered, "");

        auto silent = SilentRemote::bind(executor);
        CO_ASSERT(silent, "");
        auto remote = silent->candidate();
        CO_ASSERT(remote, "");
        CO_ASSERT(ice_add_remote_candidate(*agent, remote), "");

        // An empty password leaves the agent unstarted; a good start afterwards works.
        async::Receiver<bool> unused = async::make_channel<bool>(1).second;
        std::string ufrag = "ufrag", no_pwd;
        auto refused = co_await ice_connect_controlled(*agent, std::move(unused), std::move(ufrag), std::move(no_pwd));
        EXPECT_EQ(refused.error(), IceErrorKind::ErrRemotePwdEmpty);

        auto [cancel_tx, cancel_rx] = async::make_channel<bool>(1);
        auto connect = start_connect(executor, agent, false, std::move(cancel_rx), "ufrag", "passwordpassword");
        const ConnectionState first = co_await events->next_state();
        EXPECT_EQ(first, ConnectionState::Checking);
        const bool checking = co_await silent->first_check();
        CO_ASSERT(checking, "no check reached the remote candidate");
        clock->advance(2 * FAR_TIMEOUT + 1s);
        const ConnectionState second = co_await events->next_state();
        EXPECT_EQ(second, ConnectionState::Failed);
        EXPECT_FALSE(connect.try_receive()) << "the connect ended although nothing was selected";

        auto closed = co_await ice_agent_close(*agent);
        CO_ASSERT(closed, "");
        auto result = co_await connect_result(connect);
        CO_ASSERT(!result, "a connect of a closed agent succeeded");
        EXPECT_EQ(result.error(), IceErrorKind::ErrClosed);
        auto silent_closed = co_await silent->socket->close();
        (void)silent_closed;  // it goes with the test either way
        const bool ended = co_await all_tasks_ended(*agent);
        EXPECT_TRUE(ended);
    }(real_paced_clock()));
    ASSERT_TRUE(outcome) << outcome.error().message();
}

TEST_F(AgentLifecycle, CancelEndsAWaitingConnect) {
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto agent = co_await new_agent(loopback_config());
        CO_ASSERT(agent, "");
        auto [cancel_tx, cancel_rx] = async::make_channel<bool>(1);
        auto connect = start_connect(executor, agent, true, std::move(cancel_rx), "ufrag", "passwordpassword");
        (void)cancel_tx.try_send(true);  // a dropped one shows as the test's wait failing
        auto result = co_await connect_result(connect);
        CO_ASSERT(!result, "");
        EXPECT_EQ(result.error(), IceErrorKind::ErrCanceledByCaller);
        auto closed = co_await ice_agent_close(*agent);
        EXPECT_TRUE(closed);
        const bool ended = co_await all_tasks_ended(*agent);
        EXPECT_TRUE(ended);
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// The handle's states and its close: once close() returns no task of the agent holds its state any more, with no
// further wait; a second close says ErrClosed.
TEST_F(AgentLifecycle, TheHandleGivesItsStatesAndItsCloseWaitsForItsTasks) {
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        auto agent = co_await new_agent(loopback_config());
        CO_ASSERT(agent, "");
        EXPECT_EQ(agent->state(), ConnectionState::New);
        EXPECT_EQ(agent->gathering_state(), GatheringState::New);
        auto events = std::make_shared<Events>();
        record(*agent, events);
        CO_ASSERT(ice_agent_gather_candidates(*agent), "");
        const bool gathered = co_await events->wait_gathered();
        CO_ASSERT(gathered, "");
        // The end marker is queued before the state reads complete, so the state may follow a moment later.
        const bool complete = co_await wait_gathering_complete(*agent);
        EXPECT_TRUE(complete);
        auto remote = ice_unmarshal_candidate("1 1 udp 2130706431 127.0.0.1 9 typ host");
        CO_ASSERT(remote, "");
        CO_ASSERT(ice_add_remote_candidate(*agent, *remote), "");

        auto closed = co_await agent->close();
        EXPECT_TRUE(closed);
        EXPECT_EQ(agent->state(), ConnectionState::Closed);
        EXPECT_EQ(IceAgentParts::internal(*agent).use_count(), 1) << "a task of the agent still runs";
        auto again = co_await agent->close();
        EXPECT_EQ(again.error(), IceErrorKind::ErrClosed);
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// The close stops no running gathering: its wait for the tasks gives up at its cap, on the agent's clock, and the
// gathering ends later.
TEST_F(AgentLifecycle, TheCloseWaitsForAHeldGatheringOnlyUpToItsCap) {
    auto agents_clock = std::make_shared<quill::test::ManualClock>();
    std::atomic<bool> passed{false};
    std::thread mover([&agents_clock, &passed] {
        auto& c = *agents_clock;
        if (!c.wait_for_state([&c] { return c.sleeping_until(AGENT_TASKS_WAIT); })) return;
        passed.store(true);
        c.advance(AGENT_TASKS_WAIT);
    });
    auto outcome = runtime.block_on([](std::shared_ptr<quill::test::ManualClock> clock,
                                       std::atomic<bool>& cap_passed) -> asio::awaitable<void> {
        auto held = co_await held_gathering(clock);
        CO_ASSERT(held, "");

        auto closed = co_await held->agent->close();
        EXPECT_TRUE(closed);
        EXPECT_TRUE(cap_passed.load()) << "the close ended before its cap passed on the agent's clock";
        EXPECT_EQ(held->agent->gathering_state(), GatheringState::Gathering);
        held->network->release.close();
        const bool complete = co_await wait_gathering_complete(*held->agent);
        EXPECT_TRUE(complete);
        const bool ended = co_await all_tasks_ended(*held->agent);
        EXPECT_TRUE(ended);
    }(agents_clock, passed));
    mover.join();
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// The process-wide filter as the test viewer installs it: here a stand-in that refuses every source while the
// test says so. Refused datagrams never reach the checks, so two agents that could connect fail instead.
std::atomic<bool> REFUSE_ALL{false};
std::atomic<int> FILTER_CALLS{0};

TEST_F(AgentLifecycle, InboundSourceFilterDropsRefusedDatagrams) {
    // Fires at the first check that reaches the filter: the agents fail only after that.
    async::CloseSignal reached;
    set_inbound_source_filter([reached](const IpAddress& ip) mutable {
        if (ip.is_loopback()) {
            FILTER_CALLS.fetch_add(1);
            reached.close();
        }
        return !REFUSE_ALL.load();
    });
    const IpAddress elsewhere = *IpAddress::parse("192.0.2.1");
    EXPECT_TRUE(inbound_source_allowed(elsewhere));
    REFUSE_ALL.store(true);
    EXPECT_FALSE(inbound_source_allowed(elsewhere));

    auto outcome = runtime.block_on([](std::shared_ptr<quill::test::ManualClock> clock,
                                       async::CloseSignal filter_reached) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto config = loopback_config();
        config.disconnected_timeout = FAR_TIMEOUT;
        config.failed_timeout = FAR_TIMEOUT;
        config.clock = clock;
        auto controlling_config = config;
        controlling_config.is_controlling = true;
        auto a = co_await new_agent(std::move(controlling_config));
        auto b = co_await new_agent(std::move(config));
        CO_ASSERT(a && b, "");
        auto ea = std::make_shared<Events>();
        auto eb = std::make_shared<Events>();
        record(*a, ea);
        record(*b, eb);
        CO_ASSERT(ice_agent_gather_candidates(*a) && ice_agent_gather_candidates(*b), "");
        const bool ga = co_await ea->wait_gathered();
        const bool gb = co_await eb->wait_gathered();
        CO_ASSERT(ga && gb, "");
        send_candidates(*ea, *b);
        send_candidates(*eb, *a);
        // Besides each other, each checks a silent socket, whose first check shows that its checking has begun.
        auto silent_a = SilentRemote::bind(executor);
        auto silent_b = SilentRemote::bind(executor);
        CO_ASSERT(silent_a && silent_b, "");
        CO_ASSERT(ice_add_remote_candidate(*a, silent_a->candidate()) && ice_add_remote_candidate(*b, silent_b->candidate()),
                  "");
        auto [a_ufrag, a_pwd] = co_await ice_local_credentials(*a);
        auto [b_ufrag, b_pwd] = co_await ice_local_credentials(*b);
        auto [ca_tx, ca_rx] = async::make_channel<bool>(1);
        auto [cb_tx, cb_rx] = async::make_channel<bool>(1);
        auto ra = start_connect(executor, a, true, std::move(ca_rx), b_ufrag, b_pwd);
        auto rb = start_connect(executor, b, false, std::move(cb_rx), a_ufrag, a_pwd);
        const bool a_checking = co_await silent_a->first_check();
        const bool b_checking = co_await silent_b->first_check();
        CO_ASSERT(a_checking && b_checking, "no check reached a silent socket");
        auto filtered = co_await async::with_timeout(filter_reached.wait(), PATIENCE);
        CO_ASSERT(filtered, "the checks never reached the filter");
        clock->advance(2 * FAR_TIMEOUT + 1s);

        const bool a_failed = co_await ea->wait_for_state(ConnectionState::Failed);
        const bool b_failed = co_await eb->wait_for_state(ConnectionState::Failed);
        EXPECT_TRUE(a_failed && b_failed);
        EXPECT_EQ(ea->seen_states(), (std::vector{ConnectionState::Checking, ConnectionState::Failed}));
        EXPECT_GT(FILTER_CALLS.load(), 0) << "the checks never reached the filter";

        auto closed_a = co_await ice_agent_close(*a);
        auto closed_b = co_await ice_agent_close(*b);
        EXPECT_TRUE(closed_a && closed_b);
        auto result_a = co_await connect_result(ra);
        auto result_b = co_await connect_result(rb);
        EXPECT_FALSE(result_a);
        EXPECT_FALSE(result_b);
        const bool a_ended = co_await all_tasks_ended(*a);
        const bool b_ended = co_await all_tasks_ended(*b);
        EXPECT_TRUE(a_ended && b_ended);
        auto closed_silent_a = co_await silent_a->socket->close();
        auto closed_silent_b = co_await silent_b->socket->close();
        (void)closed_silent_a;  // it goes with the test either way
        (void)closed_silent_b;  // it goes with the test either way
    }(real_paced_clock(), reached));
    REFUSE_ALL.store(false);
    ASSERT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
}  // namespace kestrune::test
