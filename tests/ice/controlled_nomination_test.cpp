// The controlled side against a controlling peer of the test's own, which sends each check and answer when the test
// says: the order in which a browser's nomination and the agent's own check cross decides how soon the connection
// is up.

#include "agent_test_support.hpp"

#include "ice/net/udp_conn.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_message.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;

constexpr std::string_view PEER_UFRAG = "peer";
constexpr std::string_view PEER_PWD = "the-peers-password-is-long";

// The controlling peer: one socket on 127.0.0.1, unknown to the agent until its first check arrives, as a browser
// whose candidate is still on its way through signalling.
struct ControllingPeer {
    std::shared_ptr<UdpConn> socket;
    SocketAddress agent_addr;
    std::string agent_ufrag;
    std::string agent_pwd;

    asio::awaitable<stun::TransactionId> check(bool nominate) {
        const auto id = stun::new_transaction_id();
        stun::MessageBuilder b({stun::method::BINDING, stun::StunClass::Request}, id);
        b.add_text(stun::attr::USERNAME, agent_ufrag + ":" + std::string(PEER_UFRAG))
            .add_u32(stun::attr::PRIORITY, 0x6e7f1eff)
            .add_u64(stun::attr::ICE_CONTROLLING, 7);
        if (nominate) b.add_flag(stun::attr::USE_CANDIDATE);
        auto built = b.add_message_integrity(quill::base::bytes_of(agent_pwd)).add_fingerprint().build();
        EXPECT_TRUE(built);
        if (built) (void)co_await socket->send_to(built->bytes(), agent_addr);  // a loss shows as a wait failing
        co_return id;
    }

    // The agent's next STUN message; nothing when none comes in time.
    asio::awaitable<std::optional<stun::Message>> next() {
        std::array<std::uint8_t, 1500> buf{};
        auto got = co_await async::with_timeout(socket->recv_from(buf), PATIENCE);
        if (!got || !*got) co_return std::nullopt;
        auto m = stun::Message::decode(quill::base::ByteView(buf.data(), (*got)->count));
        if (!m) co_return std::nullopt;
        co_return std::move(*m);
    }

    asio::awaitable<void> answer(const stun::Message& request) {
        stun::MessageBuilder b({stun::method::BINDING, stun::StunClass::SuccessResponse}, request.transaction_id());
        auto built = b.add_xor_address(stun::attr::XOR_MAPPED_ADDRESS, agent_addr)
                         .add_message_integrity(quill::base::bytes_of(PEER_PWD))
                         .add_fingerprint()
                         .build();
        EXPECT_TRUE(built);
        if (built) (void)co_await socket->send_to(built->bytes(), agent_addr);
    }
};

bool is_request(const stun::Message& m) { return m.type().klass == stun::StunClass::Request; }
bool answers(const stun::Message& m, const stun::TransactionId& id) {
    return m.type().klass == stun::StunClass::SuccessResponse && m.transaction_id() == id;
}

// Reads the agent's messages until the answer to `id`, keeping each in `seen`; whether that answer came.
asio::awaitable<bool> read_until_answer(ControllingPeer& peer, const stun::TransactionId& id,
                                        std::vector<stun::Message>& seen) {
    for (;;) {
        auto m = co_await peer.next();
        if (!m) co_return false;
        const bool done = answers(*m, id);
        seen.push_back(std::move(*m));
        if (done) co_return true;
    }
}

// The peer nominates the pair while the agent's triggered check on it is still unanswered: the nomination gets no
// answer while the pair is unchecked, and the success of that check then selects the pair and answers the
// nomination at once, without waiting for the peer to nominate again. The peer's next nomination is answered too.
TEST(ControlledNomination, ANominationBeforeOurCheckSucceededIsAnsweredWhenItDoes) {
    async::Runtime runtime;
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        Side side;
        const bool made = co_await make_side(side, loopback_config());
        CO_ASSERT(made, "");
        CO_ASSERT(ice_agent_gather_candidates(*side.agent), "");
        const bool gathered = co_await side.events->wait_gathered();
        CO_ASSERT(gathered, "gathering did not complete");
        const auto candidates = side.events->gathered();
        const auto v4 = std::find_if(candidates.begin(), candidates.end(),
                                     [](const auto& c) { return c->address() == "127.0.0.1"; });
        CO_ASSERT(v4 != candidates.end(), "no 127.0.0.1 candidate");

        auto bound = UdpConn::bind(co_await asio::this_coro::executor,
                                   SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
        CO_ASSERT(bound, "");
        auto [ufrag, pwd] = co_await ice_local_credentials(*side.agent);
        ControllingPeer peer{*bound, (*v4)->addr(), ufrag, pwd};

        auto [result_tx, result_rx] = async::make_channel<ConnResult>(1);
        auto connect = [](std::shared_ptr<IceAgent> agent, async::Receiver<bool> cancel,
                          async::Sender<ConnResult> out) -> asio::awaitable<void> {
            std::string peer_ufrag(PEER_UFRAG), peer_pwd(PEER_PWD);
            auto r = co_await ice_connect_controlled(*agent, std::move(cancel), std::move(peer_ufrag),
                                                     std::move(peer_pwd));
            (void)out.try_send(std::move(r));  // a dropped one shows as the test's wait failing
        };
        asio::co_spawn(co_await asio::this_coro::executor,
                       connect(side.agent, std::move(*side.cancel_rx), std::move(result_tx)), asio::detached);

        // A plain check: answered, and followed by the agent's triggered check, which the peer holds.
        std::vector<stun::Message> seen;
        const auto plain = co_await peer.check(false);
        const bool answered = co_await read_until_answer(peer, plain, seen);
        CO_ASSERT(answered, "the plain check got no answer");
        while (std::none_of(seen.begin(), seen.end(), is_request)) {
            auto m = co_await peer.next();
            CO_ASSERT(m, "no triggered check");
            seen.push_back(std::move(*m));
        }

        // The nomination, then a plain check behind it: the agent reads them in turn from its socket, so once the
        // second is answered the first has been handled, and it got no answer.
        const auto nomination = co_await peer.check(true);
        const auto marker = co_await peer.check(false);
        const bool marked = co_await read_until_answer(peer, marker, seen);
        CO_ASSERT(marked, "the check behind the nomination got no answer");
        EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [&](const auto& m) { return answers(m, nomination); }))
            << "a nomination of a pair not yet checked from the agent's side was answered";
        const auto states = side.events->seen_states();
        EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionState::Connected), 0);

        // The peer answers the agent's latest check, and does not nominate again.
        const auto last_check = std::find_if(seen.rbegin(), seen.rend(), is_request);
        co_await peer.answer(*last_check);
        const bool nomination_answered = co_await read_until_answer(peer, nomination, seen);
        EXPECT_TRUE(nomination_answered) << "the nomination was not answered when the agent's check succeeded";
        const bool connected = co_await side.events->wait_for_state(ConnectionState::Connected);
        EXPECT_TRUE(connected) << "the pair the peer nominated was not selected when the agent's check succeeded";
        auto result = co_await async::with_timeout(result_rx.receive(), PATIENCE);
        CO_ASSERT(result, "the connect did not end");
        CO_ASSERT(*result, result->error().text());
        EXPECT_EQ(*(**result)->remote_addr(), *peer.socket->local_addr());

        // Checked from both sides now: the next nomination is answered.
        const auto again = co_await peer.check(true);
        const bool answered_again = co_await read_until_answer(peer, again, seen);
        EXPECT_TRUE(answered_again);

        auto closed = co_await ice_agent_close(*side.agent);
        EXPECT_TRUE(closed);
        const bool ended = co_await all_tasks_ended(*side.agent);
        EXPECT_TRUE(ended) << "a task of the closed agent still runs";
        (void)co_await peer.socket->close();
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
}  // namespace kestrune::test
