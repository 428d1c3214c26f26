// The server-reflexive query against a small STUN responder on loopback: what goes on the wire, which answers
// count, and how the wait ends.

#include "ice/net/udp_conn.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_message.hpp"
#include "ice/util/mapped_address.hpp"

#include "base/async/runtime.hpp"
#include "support/manual_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quill::base::async::Runtime;

SocketAddress loopback_any() { return SocketAddress{*IpAddress::parse("127.0.0.1"), 0}; }
SocketAddress addr(const char* ip, std::uint16_t port) { return SocketAddress{*IpAddress::parse(ip), port}; }

std::vector<std::uint8_t> binding(stun::StunClass klass, const stun::TransactionId& id,
                                  std::optional<SocketAddress> mapped) {
    stun::MessageBuilder b(stun::MessageType{stun::method::BINDING, klass}, id);
    if (mapped) b.add_xor_address(stun::attr::XOR_MAPPED_ADDRESS, *mapped);
    auto m = b.build();
    const auto bytes = m->bytes();
    return {bytes.begin(), bytes.end()};
}

// One datagram the responder sends after the request: from the server's socket or from a stranger's.
struct Reply {
    bool from_stranger = false;
    std::function<std::vector<std::uint8_t>(const stun::TransactionId& request_id)> bytes;
};

struct Responder {
    std::shared_ptr<UdpConn> server;
    std::shared_ptr<UdpConn> stranger;
    std::string request_fault;  // empty when the request looked right
};

// Takes the one request, checks its form, then sends `replies` in order to where it came from.
asio::awaitable<void> respond(Responder& r, std::vector<Reply> replies) {
    std::vector<std::uint8_t> buf(1500);
    auto got = co_await r.server->recv_from(buf);
    if (!got) {
        r.request_fault = "no request: " + got.error().text();
        co_return;
    }
    auto request = stun::Message::decode(stun::ByteView(buf.data(), got->count));
    if (got->count != stun::HEADER_SIZE || !request ||
        request->type() != stun::MessageType{stun::method::BINDING, stun::StunClass::Request} ||
        !request->attributes().empty())
        r.request_fault = "the request is not a bare Binding request of 20 bytes";
    const stun::TransactionId id = request ? request->transaction_id() : stun::TransactionId{};
    for (const Reply& reply : replies) {
        const auto bytes = reply.bytes(id);
        auto& from = reply.from_stranger ? r.stranger : r.server;
        auto sent = co_await from->send_to(bytes, got->source);
        if (!sent) r.request_fault = "reply not sent: " + sent.error().text();
    }
}

class QueryMappedAddressTest : public ::testing::Test {
protected:
    Runtime rt{4};
    std::shared_ptr<UdpConn> client = *UdpConn::bind(rt.executor(), loopback_any());
    Responder responder{*UdpConn::bind(rt.executor(), loopback_any()), *UdpConn::bind(rt.executor(), loopback_any()),
                        {}};

    Result<SocketAddress> query(std::vector<Reply> replies, std::chrono::steady_clock::duration wait) {
        auto done = asio::co_spawn(rt.executor(), respond(responder, std::move(replies)), asio::use_future);
        const SocketAddress server = *responder.server->local_addr();
        auto& clock = *quill::base::async::steady_session_clock();
        auto result = rt.block_on(query_mapped_address(client, server, wait, clock));
        done.get();
        EXPECT_EQ(responder.request_fault, "");
        EXPECT_TRUE(result) << "the runtime failed";
        return result ? *result : Result<SocketAddress>(IceError::other("runtime"));
    }
};

const SocketAddress TRUE_ADDRESS = addr("198.51.100.7", 4242);
const SocketAddress PLANTED = addr("203.0.113.66", 6666);

Reply planted(bool from_stranger, stun::StunClass klass, bool wrong_id) {
    return Reply{from_stranger, [klass, wrong_id](const stun::TransactionId& id) {
                     stun::TransactionId used = id;
                     if (wrong_id) used[0] ^= 0xFF;
                     return binding(klass, used, PLANTED);
                 }};
}

// What may reach the query socket before the server's answer, none of which may be taken for it.
std::vector<Reply> decoys() {
    return {
        planted(true, stun::StunClass::SuccessResponse, false),   // right id, but from another port
        planted(false, stun::StunClass::SuccessResponse, true),   // from the server, wrong transaction
        planted(false, stun::StunClass::ErrorResponse, false),    // the server's id, not a success
        planted(false, stun::StunClass::Request, false),          // a request carrying the attribute
        Reply{false, [](const stun::TransactionId&) { return std::vector<std::uint8_t>{'h', 'i', '!'}; }},
    };
}

TEST_F(QueryMappedAddressTest, TakesOnlyTheServersSuccessForItsOwnRequest) {
    auto replies = decoys();
    replies.push_back(Reply{false, [](const stun::TransactionId& id) {
                                return binding(stun::StunClass::SuccessResponse, id, TRUE_ADDRESS);
                            }});
    auto mapped = query(std::move(replies), MAPPED_ADDRESS_WAIT);
    ASSERT_TRUE(mapped) << mapped.error().text();
    EXPECT_EQ(*mapped, TRUE_ADDRESS);
}

TEST_F(QueryMappedAddressTest, TheServersSuccessWithoutAnAddressIsAStunError) {
    std::vector<Reply> replies{Reply{false, [](const stun::TransactionId& id) {
                                         return binding(stun::StunClass::SuccessResponse, id, std::nullopt);
                                     }}};
    auto mapped = query(std::move(replies), MAPPED_ADDRESS_WAIT);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().kind(), IceErrorKind::Stun);
}

// Decoys alone neither end the wait early nor stretch it: the deadline ends it with the usual error, and the
// socket is free again afterwards.
TEST_F(QueryMappedAddressTest, WithoutARealAnswerTheDeadlineEndsTheQuery) {
    rt.start();  // the query runs on the runtime while this thread moves its clock
    for (auto replies : {std::vector<Reply>{}, decoys()}) {
        quill::test::ManualClock clock;
        auto done = asio::co_spawn(rt.executor(), respond(responder, std::move(replies)), asio::use_future);
        const SocketAddress server = *responder.server->local_addr();
        auto querying =
            asio::co_spawn(rt.executor(), query_mapped_address(client, server, 300ms, clock), asio::use_future);
        done.get();  // the request came and every decoy went back
        EXPECT_EQ(responder.request_fault, "");
        while (!clock.sleeping_until(300ms)) std::this_thread::yield();
        clock.advance(300ms);  // the deadline passes on the query's clock
        auto mapped = querying.get();
        ASSERT_FALSE(mapped);
        EXPECT_EQ(mapped.error(), IceError::other("deadline has elapsed"));
    }
    auto closed = rt.block_on(client->close());
    EXPECT_TRUE(closed && *closed);
}

}  // namespace
}  // namespace kestrune
