#include "base/async/clock.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/with_timeout.hpp"

#include "support/manual_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quill::base::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quill::test::ManualClock;

// A thread's sleep and condition-variable wait end by the manual clock's moves, not by time passing.
TEST(Clock, AManualClockEndsThreadWaitsOnlyWhenMovedPastThem) {
    ManualClock clock;
    std::atomic<bool> slept{false};
    std::thread sleeper([&] {
        clock.sleep_for(2s);
        slept = true;
    });
    clock.advance_after_sleep(1, 1s);
    EXPECT_EQ(clock.sleeping(), 1u);
    EXPECT_FALSE(slept.load());
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(slept.load());

    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false;
    std::atomic<bool> first_over{false};
    std::optional<bool> left_in_time, left_by_notice;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        const auto until = clock.now() + 5s;
        // Nobody notifies: only the clock passing `until` ends this (a spurious wake-up goes round again).
        do left_in_time = clock.wait_until(cv, lock, until);
        while (*left_in_time);
        first_over = true;
        while (!notified) left_by_notice = clock.wait_until(cv, lock, clock.now() + 5s);
    });
    while (clock.waiting() == 0) std::this_thread::yield();
    clock.advance(5s);
    while (!first_over.load() || clock.waiting() == 0) std::this_thread::yield();
    {
        std::lock_guard lock(mutex);
        notified = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(left_in_time, std::optional<bool>(false));
    EXPECT_EQ(left_by_notice, std::optional<bool>(true));
    EXPECT_EQ(clock.waiting(), 0u);
}

// A clock that follows real time moves on its own and still jumps when moved: a thread's sleep of an hour ends at
// the move, and wait_for_state sees the sleep begin and the clock move.
TEST(Clock, AManualClockThatFollowsRealTimeStillJumpsWhenMoved) {
    ManualClock clock;
    clock.follow_real_time();
    const auto start = clock.now();
    std::atomic<bool> slept{false};
    std::thread sleeper([&] {
        clock.sleep_for(1h);
        slept = true;
    });
    ASSERT_TRUE(clock.wait_for_state([&] { return clock.sleeping() == 1; }));
    EXPECT_FALSE(slept.load());
    clock.advance(1h);
    sleeper.join();
    EXPECT_TRUE(slept.load());
    EXPECT_GE(clock.now() - start, 1h);
    const auto after = clock.now();
    EXPECT_TRUE(clock.wait_for_state([&] { return clock.now() > after; })) << "the clock does not follow real time";
}

TEST(Clock, TheSystemClockWaitsEndAtOnceForAPastDeadline) {
    Clock& clock = steady_clock();
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    EXPECT_FALSE(clock.wait_until(cv, lock, clock.now() - 1s));
    EXPECT_TRUE(lock.owns_lock());
    const auto before = clock.now();
    clock.sleep_for(0s);
    EXPECT_GE(clock.now(), before);
}

// with_timeout counts its limit on the clock it is given: an hour of that clock, however long or short in fact.
TEST(Clock, WithTimeoutRunsOutOnTheClockItIsGiven) {
    asio::io_context context;
    ManualClock clock;
    CloseSignal never, soon;
    std::optional<Result<void>> waited, finished;
    asio::co_spawn(
        context,
        [](auto& out, CloseSignal signal, ManualClock& c) -> asio::awaitable<void> {
            out = co_await with_timeout(signal.wait(), 1h, c);
        }(waited, never, clock),
        asio::detached);
    asio::co_spawn(
        context,
        [](auto& out, CloseSignal signal, ManualClock& c) -> asio::awaitable<void> {
            out = co_await with_timeout(signal.wait(), 1h, c);
        }(finished, soon, clock),
        asio::detached);
    // Both deadlines are sleeps on the manual clock (a bound in steps, for a variant that never sleeps there).
    for (int step = 0; step < 1000 && clock.sleeping() < 2; ++step) context.run_one_for(10ms);
    ASSERT_EQ(clock.sleeping(), 2u);
    clock.advance(59min);
    soon.close();
    context.poll();
    EXPECT_FALSE(waited.has_value()) << "timed out before the clock reached the limit";
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(*finished);
    EXPECT_EQ(clock.sleeping(), 1u) << "the winner's sleep was not cancelled";
    clock.advance(1min);
    context.run_for(10s);  // returns as soon as nothing is left to do
    ASSERT_TRUE(waited.has_value());
    ASSERT_FALSE(*waited);
    EXPECT_EQ(waited->error(), timed_out_error());
    EXPECT_EQ(clock.sleeping(), 0u);
}

}  // namespace
}  // namespace quill::base::async
