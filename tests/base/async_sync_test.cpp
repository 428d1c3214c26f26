#include "base/async/async_mutex.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/async/wait_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace quill::base::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using test::spawn;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Waiters get the lock in the order in which they asked, each holding it across a co_await, and nobody slips in
// between a release and the hand-over.
TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    asio::io_context context;
    AsyncMutex mutex;
    CloseSignal release;
    std::vector<std::string> log;

    spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        log.push_back("first in");
        co_await release.wait();
        log.push_back("first out");
    });
    for (int i = 1; i <= 4; ++i) {
        spawn(context, [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            log.push_back("in " + std::to_string(i));
            co_await yield();
            co_await yield();
            log.push_back("out " + std::to_string(i));
        });
    }
    context.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"first in"}));
    EXPECT_FALSE(mutex.try_lock());

    release.close();
    context.run();
    EXPECT_EQ(log, (std::vector<std::string>{"first in", "first out", "in 1", "out 1", "in 2", "out 2", "in 3",
                                             "out 3", "in 4", "out 4"}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, TryLockAndEarlyUnlock) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    AsyncMutex::Guard moved = std::move(*first);
    first.reset();  // a moved-from guard releases nothing
    EXPECT_FALSE(mutex.try_lock());
    moved.unlock();
    moved.unlock();  // a second unlock is harmless
    EXPECT_TRUE(mutex.try_lock());
}

// A waiter that gives up leaves the line: the next release goes to the waiter behind it.
TEST(AsyncMutex, CancelledWaiterLeavesTheLine) {
    asio::io_context context;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    CloseSignal give_up;
    std::optional<std::size_t> quitter;
    bool second_got_it = false;

    spawn(context, [&]() -> asio::awaitable<void> {
        auto locked = mutex.lock();
        auto given_up = give_up.wait();
        auto first = co_await (std::move(locked) || std::move(given_up));
        quitter = first.index();
    });
    spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        second_got_it = true;
    });
    context.poll();
    give_up.close();
    context.poll();
    ASSERT_TRUE(quitter);
    EXPECT_EQ(*quitter, 1u);
    EXPECT_FALSE(second_got_it);

    held.reset();
    context.run();
    EXPECT_TRUE(second_got_it);
    EXPECT_TRUE(mutex.try_lock());
}

// A lock handed over just as its waiter is cancelled comes back as a guard that `||` drops, which passes the
// lock on: it never stays taken by nobody.
TEST(AsyncMutex, HandOverToACancelledWaiterIsPassedOn) {
    asio::io_context context;
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    CloseSignal give_up;
    std::optional<std::size_t> quitter;
    bool second_got_it = false;

    spawn(context, [&]() -> asio::awaitable<void> {
        auto locked = mutex.lock();
        auto given_up = give_up.wait();
        auto first = co_await (std::move(locked) || std::move(given_up));
        quitter = first.index();
    });
    spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        second_got_it = true;
    });
    context.poll();
    give_up.close();  // the first waiter's other side wins ...
    held.reset();     // ... while the lock is already on its way to it
    context.run();
    ASSERT_TRUE(quitter);
    EXPECT_EQ(*quitter, 1u);
    EXPECT_TRUE(second_got_it);
    EXPECT_TRUE(mutex.try_lock());
}

// Many tasks on all runtime threads, each doing an unprotected read-modify-write across a co_await while it
// holds the lock: no update is lost.
TEST(AsyncMutex, ExcludesAcrossThreadsAndWaits) {
    Runtime runtime(4);
    auto total = runtime.block_on([]() -> asio::awaitable<int> {
        AsyncMutex mutex;
        WaitGroup running;
        int counter = 0;
        constexpr int tasks = 64;
        running.add(tasks);
        for (int t = 0; t < tasks; ++t) {
            spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 20; ++i) {
                    auto guard = co_await mutex.lock();
                    int seen = counter;
                    co_await yield();
                    counter = seen + 1;
                }
                running.done();
            });
        }
        co_await running.wait();
        auto guard = co_await mutex.lock();
        co_return counter;
    }());
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 64 * 20);
}

TEST(AsyncCloseSignal, WakesEveryWaiterBeforeAndAfterTheClose) {
    asio::io_context context;
    CloseSignal signal;
    CloseSignal copy = signal;  // a handle on the same signal
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        spawn(context, [&]() -> asio::awaitable<void> {
            co_await copy.wait();
            ++woken;
        });
    }
    context.poll();
    EXPECT_EQ(woken, 0);
    EXPECT_FALSE(copy.is_closed());

    signal.close();
    signal.close();
    EXPECT_TRUE(copy.is_closed());
    spawn(context, [&]() -> asio::awaitable<void> {
        co_await signal.wait();
        ++woken;
    });
    context.run();
    EXPECT_EQ(woken, 4);
}

TEST(AsyncWaitGroup, WaitEndsWhenTheCountReachesZero) {
    asio::io_context context;
    WaitGroup group;
    int ended = 0;
    spawn(context, [&]() -> asio::awaitable<void> {
        co_await group.wait();  // nothing added yet: returns at once
        ++ended;
    });
    context.run();
    EXPECT_EQ(ended, 1);

    group.add(2);
    group.add();
    for (int i = 0; i < 2; ++i) {
        spawn(context, [&]() -> asio::awaitable<void> {
            co_await group.wait();
            ++ended;
        });
    }
    context.restart();
    context.poll();
    group.done();
    group.done();
    context.poll();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(group.count(), 1u);

    group.done();
    group.done();  // one too many is ignored
    context.run();
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(group.count(), 0u);
}

}  // namespace
}  // namespace quill::base::async
