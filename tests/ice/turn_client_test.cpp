// The TURN client against scripted servers, for what a well-behaved coturn never does: a stale nonce, answers
// with the wrong transaction id or from the wrong address, forged successes, garbage. And the relay rate line.

#include "agent_test_support.hpp"

#include "ice/net/network.hpp"
#include "ice/net/udp_conn.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_integrity.hpp"
#include "ice/turn/relay_tls_conn.hpp"
#include "ice/turn/turn_client.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;
using quill::base::ByteView;

constexpr std::string_view USER = "quill";
constexpr std::string_view PASSWORD = "quill-secret";
constexpr std::string_view REALM = "quillrest.test";

SocketAddress loopback(std::uint16_t port = 0) { return SocketAddress{*IpAddress::parse("127.0.0.1"), port}; }

stun::MessageBuilder response_to(const stun::Message& request, stun::StunClass klass) {
    return stun::MessageBuilder(stun::MessageType{request.type().method, klass}, request.transaction_id());
}

stun::Message challenge(const stun::Message& request, std::uint16_t code, std::string_view nonce) {
    return *response_to(request, stun::StunClass::ErrorResponse)
                .add_error_code(code, code == 401 ? "Unauthorized" : "Stale Nonce")
                .add_text(stun::attr::REALM, REALM)
                .add_text(stun::attr::NONCE, nonce)
                .build();
}

stun::Message allocated(const stun::Message& request, ByteView key) {
    return *response_to(request, stun::StunClass::SuccessResponse)
                .add_xor_address(stun::attr::XOR_RELAYED_ADDRESS, loopback(40000))
                .add_xor_address(stun::attr::XOR_MAPPED_ADDRESS, loopback(50000))
                .add_u32(stun::attr::LIFETIME, 600)
                .add_message_integrity(key)
                .build();
}

// A UDP "server" whose answers a test scripts: `answer` gets each request and sends what it likes through the
// server's socket (or any other).
struct ScriptedServer {
    std::shared_ptr<UdpConn> socket;
    std::vector<stun::Message> requests;

    asio::awaitable<void> serve(std::function<asio::awaitable<void>(ScriptedServer&, const stun::Message&, SocketAddress)> answer) {
        std::vector<std::uint8_t> buf(65536);
        while (true) {
            auto got = co_await socket->recv_from(buf);
            if (!got) co_return;
            auto request = stun::Message::decode(ByteView(buf).first(got->count));
            if (!request) continue;
            requests.push_back(*request);
            co_await answer(*this, *request, got->source);
        }
    }
    asio::awaitable<void> send(const stun::Message& m, SocketAddress to) {
        auto sent = co_await socket->send_to(m.bytes(), to);
        (void)sent;  // a lost datagram shows as the test's wait failing
    }
};

// A client of the scripted server, listening, with a short RTO so retransmissions run quickly.
asio::awaitable<Result<std::shared_ptr<TurnClient>>> client_of(const ScriptedServer& server) {
    auto executor = co_await asio::this_coro::executor;
    TurnClientConfig config;
    config.turn_serv_addr = server.socket->local_addr()->to_string();
    config.username = std::string(USER);
    config.password = std::string(PASSWORD);
    config.rto = std::chrono::milliseconds(5);
    config.conn = *UdpConn::bind(executor, loopback());
    config.net = make_os_network(executor);
    auto client = co_await TurnClient::create(std::move(config));
    if (!client) co_return client.error();
    auto listening = co_await (*client)->listen();
    if (!listening) co_return listening.error();
    co_return *client;
}

class TurnClientScripted : public ::testing::Test {
protected:
    // Runs `answer` as the server and `body` as the test, then closes both.
    void run(std::function<asio::awaitable<void>(ScriptedServer&, const stun::Message&, SocketAddress)> answer,
             std::function<asio::awaitable<void>(std::shared_ptr<TurnClient>)> body) {
        runtime.block_on([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            server.socket = *UdpConn::bind(executor, loopback());
            auto serving = server.serve(answer);
            // The server's loop uses the fixture: it must have ended before the fixture goes.
            async::CloseSignal served;
            asio::co_spawn(executor, std::move(serving), [served](std::exception_ptr) mutable { served.close(); });
            auto client = co_await client_of(server);
            CO_ASSERT(client, client.error().text());
            co_await body(*client);
            auto closed = co_await (*client)->close();
            EXPECT_TRUE(closed);
            auto server_closed = co_await server.socket->close();
            (void)server_closed;  // it goes with the test either way
            // The checks after the wait tell what came.
            (void)co_await async::with_timeout(served.wait(), std::chrono::seconds(10));
        }());
    }
    async::Runtime runtime;
    ScriptedServer server;
};

TEST_F(TurnClientScripted, StaleNonceIsAnsweredWithTheNewNonce) {
    const auto key = stun::long_term_key(USER, REALM, PASSWORD);
    run(
        [&key](ScriptedServer& s, const stun::Message& request, SocketAddress from) -> asio::awaitable<void> {
            if (!request.contains(stun::attr::USERNAME)) {
                co_await s.send(challenge(request, 401, "first-nonce"), from);
            } else if (*stun::get_text(request, stun::attr::NONCE) == "first-nonce") {
                co_await s.send(challenge(request, 438, "second-nonce"), from);
            } else if (stun::check_message_integrity(request, key)) {
                co_await s.send(allocated(request, key), from);
            }
        },
        [&](std::shared_ptr<TurnClient> client) -> asio::awaitable<void> {
            auto relayed = co_await client->allocate();
            CO_ASSERT(relayed, relayed.error().text());
            EXPECT_EQ(*(*relayed)->local_addr(), loopback(40000));
        });
    // Three transactions; with a 5 ms RTO any of them may have been sent more than once.
    std::vector<stun::Message> transactions;
    for (const auto& r : server.requests) {
        if (transactions.empty() || transactions.back().transaction_id() != r.transaction_id()) transactions.push_back(r);
    }
    ASSERT_EQ(transactions.size(), 3u);
    EXPECT_EQ(*stun::get_text(transactions[2], stun::attr::NONCE), "second-nonce");
    EXPECT_EQ(*stun::get_text(transactions[2], stun::attr::REALM), REALM);
    EXPECT_EQ(*stun::get_username(transactions[2]), USER);
}

// Nothing but the server's own answer to the request's own transaction counts; the client sends its request
// seven times and then gives up on its own.
TEST_F(TurnClientScripted, AnswersWithTheWrongIdFromTheWrongPlaceOrInPiecesAreIgnored) {
    std::shared_ptr<UdpConn> stranger;
    run(
        [&stranger](ScriptedServer& s, const stun::Message& request, SocketAddress from) -> asio::awaitable<void> {
            auto wrong_id = *stun::MessageBuilder(stun::MessageType{stun::method::ALLOCATE,
                                                                     stun::StunClass::ErrorResponse},
                                                  stun::new_transaction_id())
                                 .add_error_code(401, "Unauthorized")
                                 .add_text(stun::attr::REALM, REALM)
                                 .add_text(stun::attr::NONCE, "n")
                                 .build();
            co_await s.send(wrong_id, from);
            const std::array<std::uint8_t, 7> garbage{0x01, 0x13, 0xFF, 0xFF, 0x21, 0x12, 0xA4};
            auto sent = co_await s.socket->send_to(garbage, from);
            (void)sent;  // a lost datagram shows as the test's wait failing
            const auto right = challenge(request, 401, "n");
            const auto cut = right.bytes().first(right.bytes().size() - 4);
            sent = co_await s.socket->send_to(cut, from);
            if (!stranger) stranger = *UdpConn::bind(co_await asio::this_coro::executor, loopback());
            sent = co_await stranger->send_to(right.bytes(), from);
        },
        [](std::shared_ptr<TurnClient> client) -> asio::awaitable<void> {
            auto relayed = co_await client->allocate();
            CO_ASSERT(!relayed, "allocated from ignored answers");
            EXPECT_EQ(relayed.error().text(), "transaction timed out");
        });
    ASSERT_EQ(server.requests.size(), 7u);
    for (const auto& r : server.requests) EXPECT_EQ(r.transaction_id(), server.requests[0].transaction_id());
    if (stranger) runtime.block_on(stranger->close());
}

// A success that cannot show the shared key is not the server's; an error answer ends the allocation with its
// code and reason.
TEST_F(TurnClientScripted, ForgedSuccessAndErrorAnswersFailTheAllocation) {
    const auto wrong_key = stun::long_term_key(USER, REALM, "not-the-password");
    run(
        [&wrong_key](ScriptedServer& s, const stun::Message& request, SocketAddress from) -> asio::awaitable<void> {
            if (!request.contains(stun::attr::USERNAME))
                co_await s.send(challenge(request, 401, "n"), from);
            else
                co_await s.send(allocated(request, wrong_key), from);
        },
        [](std::shared_ptr<TurnClient> client) -> asio::awaitable<void> {
            auto relayed = co_await client->allocate();
            CO_ASSERT(!relayed, "allocated with a forged answer");
            EXPECT_EQ(relayed.error().text(), "response integrity check failed");
        });
    run(
        [](ScriptedServer& s, const stun::Message& request, SocketAddress from) -> asio::awaitable<void> {
            co_await s.send(*response_to(request, stun::StunClass::ErrorResponse)
                                 .add_error_code(486, "Allocation Quota Reached")
                                 .build(),
                            from);
        },
        [](std::shared_ptr<TurnClient> client) -> asio::awaitable<void> {
            auto relayed = co_await client->allocate();
            CO_ASSERT(!relayed, "allocated despite the error");
            EXPECT_EQ(relayed.error().text(), "Allocate error response (error 486: Allocation Quota Reached)");
        });
}

TEST(TurnClientCreate, ServerTextMustResolveToTheConnectionsFamily) {
    async::Runtime runtime;
    runtime.block_on([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        struct Case {
            std::string server;
            std::string error;
        };
        const std::vector<Case> cases = {
            {"[::1]:3478", "no IPv4 address for turn server [::1]:3478"},
            {"127.0.0.1", "invalid turn server address 127.0.0.1"},
            {"127.0.0.1:99999", "invalid turn server address 127.0.0.1:99999"},
        };
        for (const Case& c : cases) {
            TurnClientConfig config;
            config.turn_serv_addr = c.server;
            config.conn = *UdpConn::bind(executor, loopback());
            config.net = make_os_network(executor);
            auto conn = config.conn;
            auto client = co_await TurnClient::create(std::move(config));
            EXPECT_FALSE(client) << c.server;
            if (!client) {
                EXPECT_EQ(client.error().text(), c.error);
            }
            auto closed = co_await conn->close();
            (void)closed;  // it goes with the test either way
        }
    }());
}

TEST(RelayRateLine, ReportsWholeKilobitsOverWholeSecondsOnlyAfterTheInterval) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds elapsed;
        std::uint64_t bytes;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {milliseconds(5200), 125000, "Quillrest relay sent 192 kbit/s over 5 s"},
        {milliseconds(4900), 125000, std::nullopt},
        {milliseconds(5000), 0, "Quillrest relay sent 0 kbit/s over 5 s"},
        {milliseconds(61999), 7750000, "Quillrest relay sent 1000 kbit/s over 61 s"},
    };
    for (const Case& c : cases) EXPECT_EQ(relay_rate_line(c.elapsed, c.bytes), c.line) << c.elapsed.count();
}

}  // namespace
}  // namespace kestrune::test
