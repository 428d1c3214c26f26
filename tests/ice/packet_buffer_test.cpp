#include "ice/net/packet_buffer.hpp"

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

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

IoResult<std::size_t> read_now(Runtime& rt, PacketBuffer& buffer, std::span<std::uint8_t> into) {
    return rt
        .block_on([](PacketBuffer& b, std::span<std::uint8_t> out) -> asio::awaitable<IoResult<std::size_t>> {
            co_return co_await b.read(out);
        }(buffer, into))
        .value();
}

TEST(PacketBuffer, KeepsWholeDatagramsInOrderWithinItsByteBound) {
    Runtime rt{4};
    // Each datagram counts 2 bytes more than its length: 10 + 2 and 20 + 2 fill 34 exactly.
    PacketBuffer buffer(34);
    EXPECT_TRUE(buffer.append(bytes(10, 1)));
    EXPECT_TRUE(buffer.append(bytes(20, 2)));
    EXPECT_EQ(buffer.size_bytes(), 34u);
    auto full = buffer.append(bytes(0, 0));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, BUFFER_FULL_TEXT);
    EXPECT_EQ(buffer.packet_count(), 2u);

    std::vector<std::uint8_t> out(64);
    EXPECT_EQ(read_now(rt, buffer, out).value(), 10u);
    EXPECT_EQ(out[0], 1);
    // Room again for what was read.
    EXPECT_TRUE(buffer.append(bytes(10, 3)));
    EXPECT_EQ(read_now(rt, buffer, out).value(), 20u);
    EXPECT_EQ(out[19], 2);
    EXPECT_EQ(read_now(rt, buffer, out).value(), 10u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(buffer.size_bytes(), 0u);
}

TEST(PacketBuffer, AShortReadLosesThatDatagramOnlyAndOversizedAppendsAreRefused) {
    Runtime rt{4};
    PacketBuffer buffer(1'000'000);
    EXPECT_TRUE(buffer.append(bytes(PACKET_BUFFER_MAX_PACKET, 9)));
    auto too_big = buffer.append(bytes(PACKET_BUFFER_MAX_PACKET + 1, 9));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, BUFFER_TOO_LARGE_TEXT);
    EXPECT_TRUE(buffer.append(bytes(5, 4)));

    std::vector<std::uint8_t> small(100);
    auto short_read = read_now(rt, buffer, small);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind, IoErrorKind::Other);
    EXPECT_EQ(short_read.error().message, BUFFER_SHORT_TEXT);
    EXPECT_EQ(read_now(rt, buffer, small).value(), 5u);
}

TEST(PacketBuffer, CloseDeliversWhatIsQueuedThenFailsReadsAndAppends) {
    Runtime rt{4};
    PacketBuffer buffer(0);
    EXPECT_TRUE(buffer.append(bytes(3, 1)));
    buffer.close();
    auto late = buffer.append(bytes(3, 1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, BUFFER_CLOSED_TEXT);
    std::vector<std::uint8_t> out(8);
    EXPECT_EQ(read_now(rt, buffer, out).value(), 3u);
    auto closed = read_now(rt, buffer, out);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, BUFFER_CLOSED_TEXT);
}

TEST(PacketBuffer, AWaitingReaderWakesOnAppendAndOnClose) {
    Runtime rt{4};
    rt.start();
    PacketBuffer buffer(0);
    std::promise<IoResult<std::size_t>> first, second;
    auto reader = [](PacketBuffer& b, std::promise<IoResult<std::size_t>>& p1,
                     std::promise<IoResult<std::size_t>>& p2) -> asio::awaitable<void> {
        std::vector<std::uint8_t> out(16);
        p1.set_value(co_await b.read(out));
        p2.set_value(co_await b.read(out));
    }(buffer, first, second);
    asio::co_spawn(rt.executor(), std::move(reader), asio::detached);
    auto one = first.get_future();
    auto two = second.get_future();
    EXPECT_EQ(one.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_TRUE(buffer.append(bytes(7, 1)));
    EXPECT_EQ(one.get().value(), 7u);
    buffer.close();
    const auto end = two.get();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, BUFFER_CLOSED_TEXT);
}

}  // namespace
}  // namespace kestrune
