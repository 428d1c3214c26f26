#include "rtc/sctp_transport.hpp"

#include "channel_inbox.hpp"
#include "memory_conn.hpp"
#include "support/manual_clock.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/bytes.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>
#include <optional>
#include <string>

namespace quill::rtc {
namespace {

namespace asio = boost::asio;
namespace async = base::async;
using namespace std::chrono_literals;
using test::Inbox;
using test::MemoryConn;

// Both ends of a layer started at once (each waits for the other); the first failure.
template <class Transport>
base::Result<void> start_both(async::Runtime& runtime, std::shared_ptr<Transport> x, std::shared_ptr<Transport> y) {
    auto both = [](std::shared_ptr<Transport> one, std::shared_ptr<Transport> other)
        -> asio::awaitable<base::Result<void>> {
        using namespace asio::experimental::awaitable_operators;
        auto first = one->start();
        auto second = other->start();
        auto [r1, r2] = co_await (std::move(first) && std::move(second));
        if (!r1) co_return r1;
        co_return r2;
    };
    return runtime.block_on(both(std::move(x), std::move(y)));
}

// Two of our stacks joined in memory: DTLS client and server, an SCTP association over them.
struct Pair {
    async::Runtime runtime;
    std::shared_ptr<DtlsTransport> dtls_a, dtls_b;
    std::shared_ptr<SctpTransport> a, b;
    std::shared_ptr<MemoryConn> conn_a, conn_b;  // what a sends goes out through conn_a
    // Channels the peer opened, as each side hears of them.
    std::optional<async::Sender<std::shared_ptr<DataChannel>>> opened_a_tx, opened_b_tx;
    std::optional<async::Receiver<std::shared_ptr<DataChannel>>> opened_a, opened_b;

    // The associations attach to DTLS before its handshake, or (as the peer connection does) once it is connected.
    void connect(SctpConfig config = {}, bool over_connected_dtls = false) {
        std::tie(conn_a, conn_b) = MemoryConn::pair();
        auto ca = Certificate::generate();
        auto cb = Certificate::generate();
        ASSERT_TRUE(ca && cb);
        dtls_a = *DtlsTransport::create(runtime.executor(), conn_a, {*ca, DtlsRole::Client, {cb->fingerprint()}});
        dtls_b = *DtlsTransport::create(runtime.executor(), conn_b, {*cb, DtlsRole::Server, {ca->fingerprint()}});
        if (!over_connected_dtls) {
            ASSERT_NO_FATAL_FAILURE(attach(config));
        }
        auto shaken = start_both(runtime, dtls_a, dtls_b);
        ASSERT_TRUE(shaken) << shaken.error().message();
        if (over_connected_dtls) {
            ASSERT_NO_FATAL_FAILURE(attach(config));
        }
        auto up = start_both(runtime, a, b);
        ASSERT_TRUE(up) << up.error().message();
        ASSERT_EQ(a->state(), SctpState::Connected);
        ASSERT_EQ(b->state(), SctpState::Connected);
    }

    void attach(const SctpConfig& config) {
        auto sa = SctpTransport::create(runtime.executor(), dtls_a, config);
        auto sb = SctpTransport::create(runtime.executor(), dtls_b, config);
        ASSERT_TRUE(sa) << sa.error().message();
        ASSERT_TRUE(sb) << sb.error().message();
        a = *sa;
        b = *sb;
        auto [atx, arx] = async::make_channel<std::shared_ptr<DataChannel>>(16);
        auto [btx, brx] = async::make_channel<std::shared_ptr<DataChannel>>(16);
        opened_a_tx.emplace(std::move(atx));
        opened_b_tx.emplace(std::move(btx));
        opened_a.emplace(std::move(arx));
        opened_b.emplace(std::move(brx));
        // A dropped one shows as the test's wait failing.
        a->on_data_channel([this](std::shared_ptr<DataChannel> c) { (void)opened_a_tx->try_send(c); });
        // A dropped one shows as the test's wait failing.
        b->on_data_channel([this](std::shared_ptr<DataChannel> c) { (void)opened_b_tx->try_send(c); });
    }

    void close() {
        runtime.block_on(a->close());
        runtime.block_on(b->close());
        runtime.block_on(dtls_a->close());
        runtime.block_on(dtls_b->close());
    }
};

// Moves the clock through the associations' short waits (a reset's retry, a full send buffer's second look) until
// `done` says so, with a bound in real time for a test that went wrong.
template <class Done>
bool drive_short_waits(quill::test::ManualClock& clock, Done done) {
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) return false;
        const auto due = clock.due();
        if (!due.empty() && due.front() <= clock.now() + 50ms) {
            clock.advance(due.front() - clock.now());
        } else {
            std::this_thread::yield();
        }
    }
    return true;
}

std::shared_ptr<DataChannel> open(Pair& p, std::shared_ptr<DataChannel>& theirs, std::string label) {
    DataChannelOpen o;
    o.label = std::move(label);
    o.protocol = "quill";
    auto ours = p.runtime.block_on(p.a->open_channel(o));
    EXPECT_TRUE(ours) << ours.error().message();
    auto got = p.runtime.block_on(async::with_timeout(p.opened_b->receive(), 10s));
    EXPECT_TRUE(got);
    theirs = got ? *got : nullptr;
    return ours ? *ours : nullptr;
}

TEST(SctpTransport, ChannelOpensAndCarriesTextAndBinary) {
    Pair p;
    SctpConfig config;
    config.remote_max_message_size = 262144;
    p.connect(config);
    std::shared_ptr<DataChannel> theirs;
    auto ours = open(p, theirs, "chat");
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ours->id(), 0);  // the DTLS client's ids are even
    EXPECT_EQ(theirs->id(), 0);
    EXPECT_EQ(theirs->label(), "chat");
    EXPECT_EQ(theirs->protocol(), "quill");
    EXPECT_TRUE(theirs->ordered());
    EXPECT_EQ(ours->state(), DataChannelState::Open);

    Inbox theirs_in(*theirs), ours_in(*ours);
    ASSERT_TRUE(p.runtime.block_on(ours->send_text("grüße")));
    const std::vector<std::uint8_t> invalid{0xFF, 0x00, 0x80};
    ASSERT_TRUE(p.runtime.block_on(ours->send_binary(invalid)));
    const std::string utf8 = "ok ✓";
    ASSERT_TRUE(p.runtime.block_on(ours->send_binary(base::bytes_of(utf8))));
    ASSERT_TRUE(p.runtime.block_on(ours->send_text("")));
    ASSERT_TRUE(p.runtime.block_on(ours->send_binary({})));
    auto m1 = theirs_in.next(p.runtime);
    EXPECT_TRUE(m1.is_text);
    EXPECT_EQ(m1.text(), "grüße");
    auto m2 = theirs_in.next(p.runtime);
    EXPECT_FALSE(m2.is_text);
    EXPECT_EQ(m2.data, invalid);
    auto m3 = theirs_in.next(p.runtime);
    EXPECT_TRUE(m3.is_text);  // binary that is valid UTF-8 is delivered as text
    EXPECT_EQ(m3.text(), utf8);
    auto m4 = theirs_in.next(p.runtime);
    EXPECT_TRUE(m4.is_text);
    EXPECT_TRUE(m4.data.empty());
    auto m5 = theirs_in.next(p.runtime);
    EXPECT_FALSE(m5.is_text);
    EXPECT_TRUE(m5.data.empty());

    // And back, with a message far over one packet.
    std::vector<std::uint8_t> big(200 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 0x80);
    ASSERT_TRUE(p.runtime.block_on(theirs->send_binary(big)));
    auto back = ours_in.next(p.runtime);
    EXPECT_EQ(back.data, big);
    p.close();
}

TEST(SctpTransport, MessagesOverThePeersLimitAreRefused) {
    Pair p;
    SctpConfig config;
    config.remote_max_message_size = 1000;
    p.connect(config);
    std::shared_ptr<DataChannel> theirs;
    auto ours = open(p, theirs, "small");
    ASSERT_TRUE(ours);
    std::vector<std::uint8_t> over(1001, 1);
    EXPECT_FALSE(p.runtime.block_on(ours->send_binary(over)));
    over.pop_back();
    EXPECT_TRUE(p.runtime.block_on(ours->send_binary(over)));
    p.close();
}

TEST(SctpTransport, BurstArrivesWholeAndInOrder) {
    Pair p;
    SctpConfig config;
    config.remote_max_message_size = 262144;
    p.connect(config);
    std::shared_ptr<DataChannel> theirs;
    auto ours = open(p, theirs, "burst");
    ASSERT_TRUE(ours && theirs);
    Inbox in(*theirs);
    constexpr std::size_t total = 20 * 1024 * 1024, chunk = 64 * 1024;
    auto sender = [](std::shared_ptr<DataChannel> c) -> asio::awaitable<base::Result<void>> {
        std::vector<std::uint8_t> m(chunk);
        for (std::uint32_t i = 0; i < total / chunk; ++i) {
            for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<std::uint8_t>(i + j);
            m[0] = 0xFF;  // never valid UTF-8, so it stays binary
            auto r = co_await c->send_binary(m);
            if (!r) co_return r;
        }
        co_return base::Result<void>{};
    };
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.runtime.block_on(sender(ours)));
    std::size_t received = 0;
    for (std::uint32_t i = 0; i < total / chunk; ++i) {
        auto m = in.next(p.runtime);
        ASSERT_EQ(m.data.size(), chunk) << "message " << i;
        ASSERT_FALSE(m.is_text);
        ASSERT_EQ(m.data[1], static_cast<std::uint8_t>(i + 1)) << "message " << i << " out of order";
        ASSERT_EQ(m.data[chunk - 1], static_cast<std::uint8_t>(i + chunk - 1));
        received += m.data.size();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(received, total);
    std::cout << "20 MiB through SCTP/DTLS in memory: " << ms.count() << " ms\n";
    p.close();
}

// Packets are sized to what the DTLS record around them leaves of a datagram: a message of many packets goes out
// in datagrams of at most the MTU, none split and none over.
TEST(SctpTransport, AMessageOfManyPacketsLeavesInDatagramsOfAtMostTheMtu) {
    Pair p;
    p.connect();
    std::shared_ptr<DataChannel> theirs;
    auto ours = open(p, theirs, "sizes");
    ASSERT_TRUE(ours && theirs);
    Inbox in(*theirs);
    std::mutex sizes_mutex;
    std::vector<std::size_t> sizes;
    p.conn_a->set_filter([&](std::span<const std::uint8_t> d) {
        std::lock_guard lock(sizes_mutex);
        if (!d.empty() && d[0] == 23) sizes.push_back(d.size());  // DTLS application data
        return true;
    });
    const std::vector<std::uint8_t> message(32 * 1024, 0xFF);
    ASSERT_TRUE(p.runtime.block_on(ours->send_binary(message)));
    EXPECT_EQ(in.next(p.runtime).data, message);
    {
        std::lock_guard lock(sizes_mutex);
        ASSERT_GE(sizes.size(), message.size() / DTLS_MTU);
        EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), DTLS_MTU);
    }
    p.close();
}

TEST(SctpTransport, ChannelClosesFromEitherSide) {
    Pair p;
    p.connect({}, true);
    std::shared_ptr<DataChannel> theirs1, theirs2;
    auto ours1 = open(p, theirs1, "one");
    auto ours2 = open(p, theirs2, "two");
    ASSERT_TRUE(ours1 && theirs1 && ours2 && theirs2);
    EXPECT_EQ(ours2->id(), 2);
    Inbox o1(*ours1), t1(*theirs1), o2(*ours2), t2(*theirs2);

    p.runtime.block_on(ours1->close());  // the opener closes
    EXPECT_TRUE(t1.wait_closed(p.runtime));
    EXPECT_TRUE(o1.wait_closed(p.runtime));
    EXPECT_EQ(ours1->state(), DataChannelState::Closed);
    EXPECT_FALSE(p.runtime.block_on(ours1->send_text("late")));

    p.runtime.block_on(theirs2->close());  // the other side closes
    EXPECT_TRUE(o2.wait_closed(p.runtime));
    EXPECT_TRUE(t2.wait_closed(p.runtime));

    // The association lives on: a new channel works.
    std::shared_ptr<DataChannel> theirs3;
    auto ours3 = open(p, theirs3, "three");
    ASSERT_TRUE(ours3 && theirs3);
    p.close();
}

TEST(SctpTransport, AssociationCloseClosesChannels) {
    Pair p;
    p.connect();
    std::shared_ptr<DataChannel> theirs;
    auto ours = open(p, theirs, "x");
    ASSERT_TRUE(ours && theirs);
    Inbox o(*ours), t(*theirs);
    p.runtime.block_on(p.a->close());
    EXPECT_TRUE(o.wait_closed(p.runtime));
    EXPECT_TRUE(t.wait_closed(p.runtime));  // the ABORT reached the peer
    EXPECT_EQ(p.b->state(), SctpState::Closed);
    p.close();
}

bool send(Pair& p, DataChannel& c, std::size_t size) {
    return bool(p.runtime.block_on(c.send_binary(std::vector<std::uint8_t>(size, 0xAB))));  // never UTF-8
}

TEST(SctpTransport, AMessagePastOurLimitClosesItsChannelAndNothingElse) {
    Pair p;
    SctpConfig config;
    config.max_message_size = 262144;
    config.remote_max_message_size = 1024 * 1024;  // so that each side sends past what the other takes
    p.connect(config);
    std::shared_ptr<DataChannel> big_theirs, chat_theirs;
    auto big = open(p, big_theirs, "big");
    auto chat = open(p, chat_theirs, "chat");
    ASSERT_TRUE(big && chat && big_theirs && chat_theirs);
    Inbox big_in(*big_theirs), big_back(*big), chat_in(*chat_theirs), chat_back(*chat);

    // At the limit: whole.
    ASSERT_TRUE(send(p, *big, 262144));
    EXPECT_EQ(big_in.next(p.runtime).data.size(), 262144u);

    // Past it: the channel closes on both sides, and what the other channel sent after it still comes.
    quill::test::CapturedLines captured;
    ASSERT_TRUE(send(p, *big, 300 * 1024));
    ASSERT_TRUE(p.runtime.block_on(chat->send_text("after")));
    EXPECT_TRUE(big_in.wait_closed(p.runtime));
    EXPECT_TRUE(big_back.wait_closed(p.runtime));  // our reset reached the sender
    EXPECT_EQ(chat_in.next(p.runtime).text(), "after");
    const std::string log = captured.err();
    EXPECT_NE(log.find("closed data channel " + std::to_string(big->id()) +
                       ": the viewer sent a message longer than our max-message-size of 262144 bytes"),
              std::string::npos)
        << log;
    EXPECT_FALSE(big_in.rx->try_receive()) << "the message past the limit was delivered";

    // The association goes on: the other channel both ways, and a new one on the closed one's stream.
    ASSERT_TRUE(p.runtime.block_on(chat_theirs->send_text("back")));
    EXPECT_EQ(chat_back.next(p.runtime).text(), "back");
    std::shared_ptr<DataChannel> again_theirs;
    auto again = open(p, again_theirs, "again");
    ASSERT_TRUE(again && again_theirs);
    EXPECT_EQ(again->id(), big->id());
    Inbox again_in(*again_theirs);
    ASSERT_TRUE(send(p, *again, 1000));
    EXPECT_EQ(again_in.next(p.runtime).data.size(), 1000u);
    EXPECT_EQ(p.b->state(), SctpState::Connected);
    p.close();
}

// A channel refused for a message past our limit gives its stream back only once both sides have reset it: a
// channel opened meanwhile waits for that, and the peer's late reset of the old stream does not close it.
TEST(SctpTransport, AStreamIsReusedOnlyOnceItsResetIsDoneBothWays) {
    Pair p;
    auto clock = std::make_shared<quill::test::ManualClock>();
    SctpConfig config;
    config.max_message_size = 65536;
    config.remote_max_message_size = 1024 * 1024;
    config.clock = clock;
    p.connect(config);
    std::shared_ptr<DataChannel> big_theirs;
    auto big = open(p, big_theirs, "big");
    ASSERT_TRUE(big && big_theirs);

    // From the moment we refuse the channel, nothing of the peer's reaches us (its answer to our reset and its own
    // reset included) until the test lets it through, in order.
    struct Held {
        std::mutex mutex;
        bool holding = false;
        std::vector<std::vector<std::uint8_t>> packets;
    };
    auto held = std::make_shared<Held>();
    p.conn_b->set_filter([held](std::span<const std::uint8_t> d) {
        std::lock_guard lock(held->mutex);
        if (!held->holding) return true;
        held->packets.emplace_back(d.begin(), d.end());
        return false;
    });
    auto closed = std::make_shared<async::CloseSignal>();
    big->on_close([held, closed] {
        {
            std::lock_guard lock(held->mutex);
            held->holding = true;
        }
        closed->close();
    });
    quill::test::CapturedLines quiet;  // the refusal's line is expected
    ASSERT_TRUE(send(p, *big_theirs, 100 * 1024));
    ASSERT_TRUE(p.runtime.block_on(async::with_timeout(closed->wait(), 10s)));

    DataChannelOpen o;
    o.label = "again";
    o.protocol = "quill";
    auto opening = asio::co_spawn(p.runtime.executor(), p.a->open_channel(o), asio::use_future);
    // The open waits on the clock for the stream's reset, as long as it may (5 s): it has gone as far as it can
    // while the stream is still resetting.
    while (!clock->sleeping_until(5s)) std::this_thread::yield();
    {
        std::lock_guard lock(held->mutex);
        held->holding = false;
        for (const auto& packet : held->packets) p.conn_a->inject(packet);
        held->packets.clear();
    }
    ASSERT_TRUE(drive_short_waits(*clock, [&] { return opening.wait_for(0s) == std::future_status::ready; }));
    auto again = opening.get();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->id(), big->id());
    auto got = p.runtime.block_on(async::with_timeout(p.opened_b->receive(), 10s));
    ASSERT_TRUE(got);
    auto again_theirs = *got;
    EXPECT_EQ(again_theirs->label(), "again");
    Inbox again_in(*again_theirs), again_back(**again);
    ASSERT_TRUE(send(p, **again, 1000));
    EXPECT_EQ(again_in.next(p.runtime).data.size(), 1000u);
    ASSERT_TRUE(send(p, *again_theirs, 2000));
    EXPECT_EQ(again_back.next(p.runtime).data.size(), 2000u);
    EXPECT_EQ((*again)->state(), DataChannelState::Open);
    p.close();
    clock->advance(std::chrono::hours(1));  // a retry still asleep ends, and its hold on the association with it
}

// A receiver that holds the association's reading stops the peer: SCTP's window closes, the peer's sends wait,
// and once the hold goes every message arrives, whole and in order.
// A channel's messages as its handler takes them, with a hold on the association's reading taken at the first.
struct HoldAtFirst {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<std::uint8_t>> got;
    std::shared_ptr<void> hold;

    static std::shared_ptr<HoldAtFirst> on(const std::shared_ptr<DataChannel>& channel) {
        auto seen = std::make_shared<HoldAtFirst>();
        std::weak_ptr<DataChannel> weak = channel;
        channel->on_message([seen, weak](DataChannelMessage m) {
            std::lock_guard lock(seen->mutex);
            seen->got.push_back(std::move(m.data));
            if (seen->got.size() == 1) {
                if (auto c = weak.lock()) seen->hold = c->hold_receiving();
            }
            seen->arrived.notify_all();
        });
        return seen;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return got.size();
    }
    void let_go() {
        std::lock_guard lock(mutex);
        hold.reset();
    }
    // The messages once there are `n` of them (or after 10 s without them: the patience of every other wait here,
    // which 4 MiB through the sanitized pair on a loaded 2-core machine needs).
    std::vector<std::vector<std::uint8_t>> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 10s, [&] { return got.size() >= n; });
        return got;
    }
};

// Sends `count` messages of NUMBERED_SIZE bytes, numbered in their second and third bytes; with a mark, each after
// waiting for the channel's unsent data to fall to it.
constexpr std::size_t NUMBERED_SIZE = 16 * 1024;
asio::awaitable<base::Result<void>> send_numbered(std::shared_ptr<DataChannel> c, std::uint32_t count,
                                                  std::optional<std::size_t> unsent_mark = std::nullopt) {
    std::vector<std::uint8_t> m(NUMBERED_SIZE, 0x11);
    m[0] = 0xFF;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (unsent_mark) {
            // GCC 12: named before the co_await, not built inside it
            auto room = c->wait_unsent_at_most(*unsent_mark);
            co_await std::move(room);
        }
        m[1] = static_cast<std::uint8_t>(i & 0xFF);
        m[2] = static_cast<std::uint8_t>(i >> 8);
        // GCC 12: awaited into a local, not in the condition
        auto r = co_await c->send_binary(m);
        if (!r) co_return r;
    }
    co_return base::Result<void>{};
}

TEST(SctpTransport, AHeldReceiverHoldsThePeerBackAndLosesNothing) {
    Pair p;
    auto clock = std::make_shared<quill::test::ManualClock>();
    SctpConfig config;
    config.remote_max_message_size = 262144;
    config.clock = clock;
    p.connect(config);
    std::shared_ptr<DataChannel> theirs;
    auto ours = open(p, theirs, "held");
    ASSERT_TRUE(ours && theirs);
    auto seen = HoldAtFirst::on(theirs);
    constexpr std::uint32_t count = 256;  // 4 MiB: more than both buffers together
    auto sent = asio::co_spawn(p.runtime.executor(), send_numbered(ours, count), asio::use_future);
    // The first message took the hold; a send that then finds no room waits for it, looking again after 20 ms of
    // the clock, which stands still: the peer is held back.
    ASSERT_EQ(seen->wait_for(1).size(), 1u);
    while (!clock->sleeping_until(20ms)) std::this_thread::yield();
    EXPECT_NE(sent.wait_for(0s), std::future_status::ready) << "the peer was not held back";
    EXPECT_EQ(seen->count(), 1u);
    seen->let_go();  // reading goes on
    ASSERT_TRUE(drive_short_waits(*clock, [&] { return sent.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(sent.get());
    const auto got = seen->wait_for(count);
    ASSERT_EQ(got.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(got[i][1] | (got[i][2] << 8), i);
    p.close();
    clock->advance(std::chrono::hours(1));
}

// A sender of many messages that waits for the channel's unsent data to fall before each keeps the association's
// queue short: with the receiver held, it stops with little queued beyond what the receiver took in, so a message
// sent meanwhile finds room at once and comes after only those; once the receiver reads on, the sender goes on
// and everything arrives in the order sent.
TEST(SctpTransport, ASenderThatWaitsForItsUnsentLeavesOtherMessagesLittleToWaitBehind) {
    Pair p;
    auto clock = std::make_shared<quill::test::ManualClock>();
    SctpConfig config;
    config.remote_max_message_size = 262144;
    config.receive_buffer = 128 * 1024;
    config.clock = clock;
    p.connect(config);
    std::shared_ptr<DataChannel> theirs;
    auto ours = open(p, theirs, "bulk");
    ASSERT_TRUE(ours && theirs);
    auto seen = HoldAtFirst::on(theirs);
    constexpr std::uint32_t count = 128;  // 2 MiB: more than both buffers together
    constexpr std::size_t mark = 64 * 1024;
    auto sent = asio::co_spawn(p.runtime.executor(), send_numbered(ours, count, mark), asio::use_future);
    ASSERT_EQ(seen->wait_for(1).size(), 1u);
    // The sender waits (woken by the SACKs, looking again after 20 ms of the clock, which stands still).
    while (!clock->sleeping_until(20ms)) std::this_thread::yield();
    EXPECT_NE(sent.wait_for(0s), std::future_status::ready) << "the peer was not held back";
    auto other = p.runtime.block_on(async::with_timeout(ours->send_text("other"), 10s));
    ASSERT_TRUE(other) << "the message found no room: " << other.error().message();
    seen->let_go();
    ASSERT_TRUE(drive_short_waits(*clock, [&] { return sent.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(sent.get());
    const auto got = seen->wait_for(count + 1);
    ASSERT_EQ(got.size(), count + 1);
    std::uint32_t next = 0;
    std::optional<std::uint32_t> other_after;
    for (const auto& m : got) {
        if (m.size() != NUMBERED_SIZE) {
            EXPECT_EQ(std::string(m.begin(), m.end()), "other");
            other_after = next;
            continue;
        }
        ASSERT_EQ(m[1] | (m[2] << 8), next);
        ++next;
    }
    ASSERT_TRUE(other_after);
    // Ahead of it: what the receiver's buffer took (at most 128 KiB, 8 messages) and what the sender had waiting
    // (at most the mark and one message: 5), with the first one and some slack. A sender that filled the send
    // buffer of 1 MiB instead put 67 ahead of it.
    EXPECT_LE(*other_after, 20u);
    p.close();
    clock->advance(std::chrono::hours(1));
}

// Messages kept for a channel until its handler was set wait too once that handler takes a hold: the hold stops
// the handing out of what was kept, not only the reading of more.
TEST(SctpTransport, KeptMessagesWaitForAHoldTheirHandlerTakes) {
    Pair p;
    p.connect({});
    std::shared_ptr<DataChannel> held_theirs, chat_theirs;
    auto held = open(p, held_theirs, "held");
    auto chat = open(p, chat_theirs, "chat");
    ASSERT_TRUE(held && chat && held_theirs && chat_theirs);
    Inbox chat_in(*chat_theirs);
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(send(p, *held, 100 + i));
    // Messages of one association arrive in the order sent: once this one is in, so are the four.
    ASSERT_TRUE(p.runtime.block_on(chat->send_text("mark")));
    EXPECT_EQ(chat_in.next(p.runtime).text(), "mark");

    auto seen = HoldAtFirst::on(held_theirs);
    // A send runs on the association's strand, after the handler was set and given what was kept.
    ASSERT_TRUE(p.runtime.block_on(held_theirs->send_text("after the handler")));
    EXPECT_EQ(seen->count(), 1u);
    seen->let_go();
    std::vector<std::size_t> sizes;
    for (const auto& m : seen->wait_for(4)) sizes.push_back(m.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 101, 102, 103}));
    p.close();
}

// A browser sends its DATA_CHANNEL_OPEN as soon as it can (with its COOKIE ECHO): our association begins only at
// start(), so the open always finds the channel handler set before it, however late after create() that was.
TEST(SctpTransport, AChannelOpenedAtOnceReachesTheHandlerSetBeforeStart) {
    Pair p;
    auto [conn_a, conn_b] = MemoryConn::pair();
    auto ca = Certificate::generate();
    auto cb = Certificate::generate();
    ASSERT_TRUE(ca && cb);
    p.dtls_a = *DtlsTransport::create(p.runtime.executor(), conn_a, {*ca, DtlsRole::Client, {cb->fingerprint()}});
    p.dtls_b = *DtlsTransport::create(p.runtime.executor(), conn_b, {*cb, DtlsRole::Server, {ca->fingerprint()}});
    auto shaken = start_both(p.runtime, p.dtls_a, p.dtls_b);
    ASSERT_TRUE(shaken) << shaken.error().message();
    p.a = *SctpTransport::create(p.runtime.executor(), p.dtls_a, {});
    p.b = *SctpTransport::create(p.runtime.executor(), p.dtls_b, {});

    // The peer starts and opens its channel at once, while our side has not even set its handler.
    auto [done_tx, done_rx] = async::make_channel<bool>(1);
    auto peer = [](std::shared_ptr<SctpTransport> a, async::Sender<bool> done) -> asio::awaitable<void> {
        bool opened = false;
        // GCC 12: awaited into a local, not in the condition
        auto up = co_await a->start();
        if (up) {
            DataChannelOpen o;
            o.label = "early";
            auto channel = co_await a->open_channel(o);
            opened = channel.has_value();
        }
        (void)done.try_send(opened);  // a dropped one shows as the test's wait failing
    };
    asio::co_spawn(p.runtime.executor(), peer(p.a, std::move(done_tx)), asio::detached);
    EXPECT_FALSE(done_rx.receive_for(500ms)) << "the association came up before our start";

    auto [opened_tx, opened_rx] = async::make_channel<std::shared_ptr<DataChannel>>(4);
    p.b->on_data_channel([tx = std::make_shared<async::Sender<std::shared_ptr<DataChannel>>>(std::move(opened_tx))](
                             // A dropped one shows as the test's wait failing.
                             std::shared_ptr<DataChannel> c) { (void)tx->try_send(std::move(c)); });
    auto up = p.runtime.block_on(p.b->start());
    ASSERT_TRUE(up) << up.error().message();
    auto done = done_rx.receive_for(10s);
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    auto theirs = opened_rx.receive_for(10s);
    ASSERT_TRUE(theirs);
    EXPECT_EQ((*theirs)->label(), "early");
    p.close();
}

TEST(SctpTransport, MessagesHeldForAChannelWithoutAHandlerHaveABudget) {
    Pair p;
    SctpConfig config;
    config.early_limit = 4096;
    p.connect(config);
    std::shared_ptr<DataChannel> slow_theirs, quiet_theirs, chat_theirs;
    auto slow = open(p, slow_theirs, "slow");
    auto quiet = open(p, quiet_theirs, "quiet");
    auto chat = open(p, chat_theirs, "chat");
    ASSERT_TRUE(slow && quiet && chat && slow_theirs && quiet_theirs && chat_theirs);
    Inbox chat_in(*chat_theirs);
    // Messages of one association arrive in the order sent: once a later one on the chat channel is in, so are
    // those before it on the others.
    auto all_in = [&] {
        ASSERT_TRUE(p.runtime.block_on(chat->send_text("mark")));
        EXPECT_EQ(chat_in.next(p.runtime).text(), "mark");
    };

    // Held within the budget, delivered in order once the handler is set, which frees the budget again.
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(send(p, *slow, 1000 - 10 * i));
    all_in();
    Inbox slow_in(*slow_theirs);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(slow_in.next(p.runtime).data.size(), 1000 - 10 * i);

    // A channel whose messages nobody takes: held up to the budget, closed past it.
    auto quiet_closed = std::make_shared<async::CloseSignal>();
    quiet_theirs->on_close([quiet_closed] { quiet_closed->close(); });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(send(p, *quiet, 1000));
    all_in();
    EXPECT_EQ(quiet_theirs->state(), DataChannelState::Open);
    quill::test::CapturedLines captured;
    ASSERT_TRUE(send(p, *quiet, 100));
    EXPECT_TRUE(p.runtime.block_on(async::with_timeout(quiet_closed->wait(), 10s)));
    const std::string log = captured.err();
    EXPECT_NE(log.find("closed data channel " + std::to_string(quiet->id()) +
                       ": more than 4096 bytes of messages came before the program took them"),
              std::string::npos)
        << log;
    EXPECT_EQ(quiet_theirs->state(), DataChannelState::Closed);

    // What was held went with the channel; the others go on.
    Inbox quiet_in(*quiet_theirs);
    ASSERT_TRUE(send(p, *slow, 2000));
    EXPECT_EQ(slow_in.next(p.runtime).data.size(), 2000u);
    all_in();
    EXPECT_FALSE(quiet_in.rx->try_receive());
    p.close();
}

TEST(Dcep, OpenRoundTripsAndRefusesMalformed) {
    DataChannelOpen o{ChannelType::PartialReliableRexmitUnordered, 256, 3, "label", "proto"};
    auto bytes = write_dcep_open(o);
    auto back = parse_dcep_open(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);
    EXPECT_FALSE(back->ordered());
    auto short_by_one = bytes;
    short_by_one.pop_back();
    EXPECT_FALSE(parse_dcep_open(short_by_one));
    auto bad_type = bytes;
    bad_type[1] = 0x05;
    EXPECT_FALSE(parse_dcep_open(bad_type));
    EXPECT_FALSE(parse_dcep_open(write_dcep_ack()));
}

}  // namespace
}  // namespace quill::rtc
