#include "ice/net/udp_conn.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace kestrune {
namespace {

namespace asio = boost::asio;
using quill::base::async::Runtime;

SocketAddress any_port(const char* ip) { return SocketAddress{*IpAddress::parse(ip), 0}; }

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}

class UdpConnTest : public ::testing::TestWithParam<const char*> {
protected:
    Runtime rt{4};
};

TEST_P(UdpConnTest, CarriesDatagramsBothWaysWithTheirSources) {
    auto a = UdpConn::bind(rt.executor(), any_port(GetParam()));
    auto b = UdpConn::bind(rt.executor(), any_port(GetParam()));
    ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
    const SocketAddress addr_a = *(*a)->local_addr();
    const SocketAddress addr_b = *(*b)->local_addr();
    EXPECT_NE(addr_a.port, 0);
    EXPECT_EQ(addr_a.ip, *IpAddress::parse(GetParam()));

    auto done = rt.block_on([](std::shared_ptr<UdpConn> x, std::shared_ptr<UdpConn> y, SocketAddress ax,
                               SocketAddress ay) -> asio::awaitable<void> {
        const auto hello = pattern(1200);
        auto sent = co_await x->send_to(hello, ay);
        EXPECT_EQ(sent.value(), 1200u);
        std::vector<std::uint8_t> buf(UDP_MAX_DATAGRAM);
        auto got = co_await y->recv_from(buf);
        EXPECT_TRUE(got);
        EXPECT_EQ(got->count, 1200u);
        EXPECT_EQ(got->source, ax);
        EXPECT_TRUE(std::equal(hello.begin(), hello.end(), buf.begin()));

        // Connected: send and recv without addresses, and the peer is known.
        auto connected = co_await y->connect(ax);
        EXPECT_TRUE(connected);
        EXPECT_EQ(y->remote_addr(), ax);
        const auto back = pattern(3);
        auto sent_back = co_await y->send(back);
        EXPECT_EQ(sent_back.value(), 3u);
        std::vector<std::uint8_t> small(16);  // a short buffer that still fits goes through the scratch path
        auto n = co_await x->recv(small);
        EXPECT_EQ(n.value(), 3u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), small.begin()));
    }(*a, *b, addr_a, addr_b));
    EXPECT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpConnTest, ::testing::Values("127.0.0.1", "::1"));

TEST(UdpConn, ADatagramLargerThanTheBufferFailsWithItsSizeAndTheNextStillArrives) {
    Runtime rt{4};
    auto a = UdpConn::bind(rt.executor(), any_port("127.0.0.1")).value();
    auto b = UdpConn::bind(rt.executor(), any_port("127.0.0.1")).value();
    const SocketAddress to = b->local_addr().value();
    auto done = rt.block_on([](std::shared_ptr<UdpConn> x, std::shared_ptr<UdpConn> y,
                               SocketAddress target) -> asio::awaitable<void> {
        // The largest IPv4 UDP payload, whole, into a buffer of the agent's size.
        const auto big = pattern(65507);
        auto sent_big = co_await x->send_to(big, target);
        EXPECT_TRUE(sent_big);
        const auto mid = pattern(1000);
        auto sent_mid = co_await x->send_to(mid, target);
        EXPECT_TRUE(sent_mid);
        const auto tail = pattern(10);
        auto sent_tail = co_await x->send_to(tail, target);
        EXPECT_TRUE(sent_tail);

        std::vector<std::uint8_t> buf(UDP_MAX_DATAGRAM);
        auto whole = co_await y->recv(buf);
        EXPECT_EQ(whole.value(), big.size());
        EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));

        std::vector<std::uint8_t> small(100);
        auto cut = co_await y->recv_from(small);
        EXPECT_FALSE(cut);
        if (!cut) {
            EXPECT_EQ(cut.error().kind, IoErrorKind::InvalidData);
            EXPECT_EQ(cut.error().message, "datagram of 1000 bytes does not fit a buffer of 100 bytes");
        }
        auto next = co_await y->recv(small);
        EXPECT_EQ(next.value(), 10u);
    }(a, b, to));
    EXPECT_TRUE(done);
}

TEST(UdpConn, CloseWakesAWaitingReceiveAndLaterCallsFail) {
    Runtime rt{4};
    auto conn = UdpConn::bind(rt.executor(), any_port("127.0.0.1")).value();
    std::promise<IoResult<RecvFrom>> received;
    auto waiting = received.get_future();
    auto reader = [](std::shared_ptr<UdpConn> c, std::promise<IoResult<RecvFrom>>& out) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(UDP_MAX_DATAGRAM);
        out.set_value(co_await c->recv_from(buf));
    }(conn, received);
    asio::co_spawn(rt.executor(), std::move(reader), asio::detached);

    auto closed = rt.block_on([](std::shared_ptr<UdpConn> c) -> asio::awaitable<IoResult<void>> {
        // Give the reader time to start waiting; if it has not, it fails the same way.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
        co_return co_await c->close();
    }(conn));
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed);
    const auto got = waiting.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, SOCKET_CLOSED_TEXT);

    auto after = rt.block_on([](std::shared_ptr<UdpConn> c) -> asio::awaitable<void> {
        const std::vector<std::uint8_t> one{1};
        const SocketAddress closed_port{*IpAddress::parse("127.0.0.1"), 9};
        auto sent = co_await c->send_to(one, closed_port);
        EXPECT_FALSE(sent);
        auto closed_again = co_await c->close();
        EXPECT_TRUE(closed_again);  // a second close does nothing
    }(conn));
    EXPECT_TRUE(after);
    EXPECT_FALSE(conn->local_addr());
}

TEST(UdpConn, SendWithoutConnectFailsAndAsAnyGivesTheConcreteType) {
    Runtime rt{4};
    std::shared_ptr<PacketConn> conn = UdpConn::bind(rt.executor(), any_port("127.0.0.1")).value();
    EXPECT_EQ(conn->as_any().downcast<UdpConn>(), conn.get());
    EXPECT_FALSE(conn->remote_addr());
    auto sent = rt.block_on([](std::shared_ptr<PacketConn> c) -> asio::awaitable<IoResult<std::size_t>> {
        const std::vector<std::uint8_t> one{1};
        co_return co_await c->send(one);
    }(conn));
    ASSERT_TRUE(sent);  // the task ran
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().kind, IoErrorKind::NotConnected);
}

TEST(UdpConn, BindingATakenPortFailsWithAddrInUse) {
    Runtime rt{4};
    auto first = UdpConn::bind(rt.executor(), any_port("127.0.0.1")).value();
    auto second = UdpConn::bind(rt.executor(), first->local_addr().value());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);
    EXPECT_EQ(to_ice_error(second.error()).kind(), IceErrorKind::Util);
    EXPECT_EQ(to_ice_error(second.error()).text(), second.error().message);
}

}  // namespace
}  // namespace kestrune
