#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quill::base::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using test::spawn;

TEST(AsyncChannel, TrySendRefusesWhenFullAndItemsKeepTheirOrder) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), channel_full_error());

    EXPECT_EQ(*rx.try_receive(), 1);
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(*rx.try_receive(), 2);
    EXPECT_EQ(*rx.try_receive(), 3);
    EXPECT_EQ(rx.try_receive().error(), channel_empty_error());
    EXPECT_FALSE(rx.is_finished());
}

TEST(AsyncChannel, CapacityZeroStillHoldsOneItem) {
    auto [tx, rx] = make_channel<int>(0);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error(), channel_full_error());
}

// Every way of closing keeps the queued items for the receiver and refuses new ones.
TEST(AsyncChannel, CloseStillDeliversWhatIsQueued) {
    struct Way {
        const char* name;
        std::function<void(std::optional<Sender<std::string>>&, Receiver<std::string>&)> close;
    };
    const std::vector<Way> ways = {
        {"sender closes", [](auto& tx, auto&) { tx->close(); }},
        {"receiver closes", [](auto&, auto& rx) { rx.close(); }},
        {"last sender goes", [](auto& tx, auto&) { tx.reset(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        auto [first, rx] = make_channel<std::string>(4);
        std::optional<Sender<std::string>> tx(std::move(first));
        Sender<std::string> spare = *tx;  // a copy, so that one sender remains to try after the close
        spare = *tx;                      // self-consistent counting through assignment
        ASSERT_TRUE(tx->try_send("a"));
        ASSERT_TRUE(spare.try_send("b"));
        if (std::string(way.name) == "last sender goes") {
            spare.close();  // with a copy alive, the drop alone would not end the channel
        }
        way.close(tx, rx);

        EXPECT_EQ(spare.try_send("late").error(), channel_closed_error());
        EXPECT_TRUE(spare.is_closed());

        asio::io_context context;
        std::vector<std::string> got;
        std::optional<Error> end;
        spawn(context, [&, &rx = rx]() -> asio::awaitable<void> {
            for (;;) {
                auto item = co_await rx.receive();
                if (!item) {
                    end = item.error();
                    co_return;
                }
                got.push_back(*item);
            }
        });
        context.run();
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, channel_closed_error());
        EXPECT_TRUE(rx.is_finished());
    }
}

TEST(AsyncChannel, ClosesOnlyWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>(4);
    std::optional<Sender<int>> copy(tx);
    Sender<int> moved = std::move(tx);  // a moved-from handle no longer counts
    { Sender<int> gone(std::move(tx)); }
    EXPECT_TRUE(moved.try_send(1));
    copy.reset();
    EXPECT_TRUE(moved.try_send(2));
    EXPECT_FALSE(rx.is_finished());
    { Sender<int> last = std::move(moved); }
    EXPECT_EQ(*rx.try_receive(), 1);
    EXPECT_EQ(*rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive().error(), channel_closed_error());
}

// With room for one item, the k-th send can only finish after the (k-1)-th item was taken.
TEST(AsyncChannel, SendWaitsForRoom) {
    asio::io_context context;
    auto [tx, rx] = make_channel<int>(1);
    CloseSignal go;
    std::vector<std::string> log;

    spawn(context, [&, own = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int k = 1; k <= 4; ++k) {
            auto sent = co_await own.send(k);
            EXPECT_TRUE(sent);
            log.push_back("sent " + std::to_string(k));
        }
    });
    spawn(context, [&, &rx = rx]() -> asio::awaitable<void> {
        co_await go.wait();
        for (;;) {
            auto item = co_await rx.receive();
            if (!item) co_return;
            log.push_back("got " + std::to_string(*item));
        }
    });

    context.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"sent 1"}));  // the second send waits while nobody receives

    go.close();
    context.run();
    auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
    ASSERT_EQ(log.size(), 8u);
    for (int k = 2; k <= 4; ++k) {
        EXPECT_LT(at("got " + std::to_string(k - 1)), at("sent " + std::to_string(k))) << k;
    }
    EXPECT_LT(at("got 3"), at("got 4"));
}

TEST(AsyncChannel, WaitingReceiverWakesWhenTheLastSenderGoes) {
    asio::io_context context;
    auto [tx, rx] = make_channel<int>(1);
    std::optional<Sender<int>> sender(std::move(tx));
    std::optional<Result<int>> result;
    spawn(context, [&, &rx = rx]() -> asio::awaitable<void> { result = co_await rx.receive(); });
    context.poll();
    EXPECT_FALSE(result);
    sender.reset();
    context.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), channel_closed_error());
}

TEST(AsyncChannel, DroppingTheReceiverFailsWaitingAndLaterSends) {
    asio::io_context context;
    auto [tx, first] = make_channel<int>(1);
    std::optional<Receiver<int>> rx(std::move(first));
    ASSERT_TRUE(tx.try_send(1));
    std::optional<Result<void>> waiting_send;
    spawn(context, [&, &tx = tx]() -> asio::awaitable<void> { waiting_send = co_await tx.send(2); });
    context.poll();
    EXPECT_FALSE(waiting_send);

    rx.reset();
    context.run();
    ASSERT_TRUE(waiting_send);
    EXPECT_EQ(waiting_send->error(), channel_closed_error());
    EXPECT_EQ(tx.try_send(3).error(), channel_closed_error());
    EXPECT_TRUE(tx.is_closed());
}

// The losing side of `||` leaves the channel as it was: a later item is still there for the next receive.
TEST(AsyncChannel, CancelledReceiveTakesNothing) {
    asio::io_context context;
    auto [tx, rx] = make_channel<int>(1);
    CloseSignal stop;
    std::optional<std::size_t> winner;
    spawn(context, [&, &rx = rx]() -> asio::awaitable<void> {
        auto received = rx.receive();
        auto stopped = stop.wait();
        auto first = co_await (std::move(received) || std::move(stopped));
        winner = first.index();
    });
    context.poll();
    stop.close();
    context.run();
    ASSERT_TRUE(winner);
    EXPECT_EQ(*winner, 1u);

    ASSERT_TRUE(tx.try_send(7));
    std::optional<Result<int>> next;
    spawn(context, [&, &rx = rx]() -> asio::awaitable<void> { next = co_await rx.receive(); });
    context.restart();
    context.run();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, 7);
}

// A receiver woken for an item but cancelled before it resumed hands the wake-up on, so the item reaches the
// receiver behind it instead of waiting for the next send.
TEST(AsyncChannel, WakeUpOfACancelledReceiverPassesOn) {
    asio::io_context context;
    auto [tx, rx] = make_channel<int>(1);
    CloseSignal stop;
    std::optional<std::size_t> first_winner;
    std::optional<Result<int>> second;
    spawn(context, [&, &rx = rx]() -> asio::awaitable<void> {
        auto received = rx.receive();
        auto stopped = stop.wait();
        auto first = co_await (std::move(received) || std::move(stopped));
        first_winner = first.index();
    });
    context.poll();
    spawn(context, [&, &rx = rx]() -> asio::awaitable<void> { second = co_await rx.receive(); });
    context.poll();

    stop.close();           // the first receiver's other side wins ...
    ASSERT_TRUE(tx.try_send(5));  // ... while the item's wake-up is already on its way to it
    context.poll();
    ASSERT_TRUE(first_winner);
    EXPECT_EQ(*first_winner, 1u);
    ASSERT_TRUE(second);
    ASSERT_TRUE(*second);
    EXPECT_EQ(**second, 5);
}

// Two channels raced with wait_ready() while both already hold an item: whichever side wins, both items are
// still there to take. (A race of two receive() calls would drop the loser's item: both complete as they start.
// The ICE agent's notifier raced its state and candidate channels that way and lost an end-of-candidates.)
TEST(AsyncChannel, RaceOfWaitReadyTakesNothing) {
    asio::io_context context;
    auto [atx, arx] = make_channel<int>(1);
    auto [btx, brx] = make_channel<int>(1);
    ASSERT_TRUE(atx.try_send(1));
    ASSERT_TRUE(btx.try_send(2));
    std::optional<std::size_t> winner;
    spawn(context, [&, &arx = arx, &brx = brx]() -> asio::awaitable<void> {
        auto a_ready = arx.wait_ready();
        auto b_ready = brx.wait_ready();
        auto first = co_await (std::move(a_ready) || std::move(b_ready));
        winner = first.index();
    });
    context.run();
    ASSERT_TRUE(winner);
    auto a = arx.try_receive();
    auto b = brx.try_receive();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, 1);
    EXPECT_EQ(*b, 2);
}

// wait_ready() waits for a send, and ends at the close too.
TEST(AsyncChannel, WaitReadyWaitsForAnItemOrTheClose) {
    asio::io_context context;
    auto [tx, rx] = make_channel<int>(1);
    bool ready = false;
    spawn(context, [&, &rx = rx]() -> asio::awaitable<void> {
        co_await rx.wait_ready();
        ready = true;
    });
    context.poll();
    EXPECT_FALSE(ready);
    ASSERT_TRUE(tx.try_send(3));
    context.poll();
    EXPECT_TRUE(ready);
    EXPECT_EQ(*rx.try_receive(), 3);

    ready = false;
    spawn(context, [&, &rx = rx]() -> asio::awaitable<void> {
        co_await rx.wait_ready();
        ready = true;
    });
    context.restart();
    context.poll();
    EXPECT_FALSE(ready);
    tx.close();
    context.poll();
    EXPECT_TRUE(ready);
    EXPECT_EQ(rx.try_receive().error(), channel_closed_error());
}

// Many producers and two consumers on all the runtime's threads: every item arrives exactly once, and the
// consumers end once every producer has gone. A lost wake-up shows as a hang here.
TEST(AsyncChannel, ManyThreadsLoseNothing) {
    constexpr int producers = 8;
    constexpr int items_each = 500;
    Runtime runtime(4);
    auto outcome = runtime.block_on([]() -> asio::awaitable<std::vector<int>> {
        auto executor = co_await asio::this_coro::executor;
        auto [tx, rx] = make_channel<int>(1);
        std::mutex mutex;
        std::vector<int> received;
        std::atomic<int> consumers_left{2};
        CloseSignal consumers_done;
        for (int c = 0; c < 2; ++c) {
            spawn(executor, [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto item = co_await rx.receive();
                    if (!item) break;
                    std::lock_guard<std::mutex> lock(mutex);
                    received.push_back(*item);
                }
                if (--consumers_left == 0) consumers_done.close();
            });
        }
        for (int p = 0; p < producers; ++p) {
            spawn(executor, [own = tx, base = p * items_each]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < items_each; ++i) {
                    // Alternate between the waiting send and retrying try_send.
                    if (i % 2 == 0) {
                        auto sent = co_await own.send(base + i);
                        EXPECT_TRUE(sent);
                    } else {
                        while (!own.try_send(base + i)) {
                            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                        }
                    }
                }
            });
        }
        { auto last = std::move(tx); }  // the producers now hold the only senders
        co_await consumers_done.wait();
        std::lock_guard<std::mutex> lock(mutex);
        co_return received;
    }());
    ASSERT_TRUE(outcome);
    auto received = *outcome;
    std::sort(received.begin(), received.end());
    ASSERT_EQ(received.size(), static_cast<std::size_t>(producers * items_each));
    for (int i = 0; i < producers * items_each; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}


// A plain thread's receive with a time limit: what is queued comes at once, nothing gives "empty" when the limit
// ends, and a close or an item from another thread ends a long wait.
namespace timed {

TEST(AsyncChannelTimedReceive, TakesQueuedItemsThenReportsEmptyThenClosed) {
    auto [tx, rx] = make_channel<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto first = rx.receive_for(std::chrono::hours(1));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    tx.close();
    // Closed, yet the queued item still comes before the end.
    auto second = rx.receive_for(std::chrono::hours(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
    auto end = rx.receive_for(std::chrono::hours(1));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), channel_closed_error());

    auto [tx2, rx2] = make_channel<int>(1);
    auto none = rx2.receive_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), channel_empty_error());
}

TEST(AsyncChannelTimedReceive, ItemOrCloseFromAnotherThreadEndsALongWait) {
    auto [tx, rx] = make_channel<std::string>(1);
    std::thread sender([tx = tx]() mutable { ASSERT_TRUE(tx.try_send("key")); });
    auto got = rx.receive_for(std::chrono::hours(1));
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "key");

    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    auto end = rx.receive_for(std::chrono::hours(1));
    dropper.join();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), channel_closed_error());
}

TEST(AsyncChannelTimedReceive, CallersClockDecidesWhenTheLimitHasPassed) {
    auto [tx, rx] = make_channel<int>(1);
    int waits = 0;
    auto none = rx.receive_waiting([&](std::condition_variable&, std::unique_lock<std::mutex>&) {
        ++waits;
        return waits < 3;
    });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), channel_empty_error());
    EXPECT_EQ(waits, 3);
    // An item that came during the last wait is still taken.
    auto late = rx.receive_waiting([&](std::condition_variable&, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        EXPECT_TRUE(tx.try_send(9));
        lock.lock();
        return false;
    });
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, 9);
}

// A plain thread's send with a time limit: room comes at once, a full channel keeps the item with the caller
// when the limit ends, a receiver's take or the receiver's going ends a long wait.
TEST(AsyncChannelTimedSend, WaitsForRoomKeepsTheItemOnTimeoutAndEndsOnClose) {
    auto [tx, rx] = make_channel<std::string>(1);
    std::string item = "first";
    ASSERT_TRUE(tx.send_for(item, std::chrono::hours(1)));
    item = "second";
    auto full = tx.send_for(item, std::chrono::milliseconds(1));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), channel_full_error());
    EXPECT_EQ(item, "second");

    std::thread taker([&rx = rx] {
        auto got = rx.receive_for(std::chrono::hours(1));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "first");
    });
    ASSERT_TRUE(tx.send_for(item, std::chrono::hours(1)));
    taker.join();

    item = "third";
    std::thread closer([&rx = rx] { rx.close(); });
    auto closed = tx.send_for(item, std::chrono::hours(1));
    closer.join();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), channel_closed_error());
}

}  // namespace timed

}  // namespace
}  // namespace quill::base::async
