#include "base/async/on_strand.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace quill::base::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a strand task saw: how many of its steps ran off the strand.
struct StrandLog {
    std::atomic<int> steps{0};
    std::atomic<int> off_strand{0};
    void step(const Strand& strand) {
        steps.fetch_add(1);
        if (!strand.running_in_this_thread()) off_strand.fetch_add(1);
    }
};

// Waits of several kinds, each followed by a step: a zero timer, a hop to the runtime beneath, and a channel
// item that another task of the runtime sends.
asio::awaitable<std::string> waits_on_strand(Strand strand, const std::string& text, StrandLog& log,
                                             Receiver<int>& items) {
    log.step(strand);
    for (int round = 0; round < 20; ++round) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
        co_await timer.async_wait(asio::use_awaitable);
        log.step(strand);
        co_await asio::post(strand.get_inner_executor(), asio::use_awaitable);
        log.step(strand);
        auto item = co_await items.receive();
        log.step(strand);
        if (!item) throw std::runtime_error("the item channel closed");
    }
    co_return text + " kept";
}

asio::awaitable<void> send_strand_items(Sender<int> out) {
    for (int round = 0; round < 20; ++round) {
        // GCC 12: awaited into a local, not in the condition
        auto sent = co_await out.send(round);
        if (!sent) co_return;
    }
}

asio::awaitable<int> throws_on_strand() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("failed on the strand");
}

// Every step after every wait runs on the strand, on the many-threaded runtime; the arguments (one by value taken
// by reference, one through std::ref) stay alive across the waits; the result comes back.
TEST(AsyncOnStrand, EveryStepAfterEveryWaitRunsOnTheStrand) {
    Runtime runtime(4);
    StrandLog log;
    auto outcome = runtime.block_on([](Runtime& rt, StrandLog& seen) -> asio::awaitable<std::string> {
        auto [tx, rx] = make_channel<int>(1);
        asio::co_spawn(rt.executor(), send_strand_items(std::move(tx)), asio::detached);
        Strand strand = asio::make_strand(rt.executor());
        // GCC 12: named before the co_await, not built inside it
        auto running = on_strand(strand, waits_on_strand, strand, std::string("text"), std::ref(seen), std::ref(rx));
        co_return co_await std::move(running);
    }(runtime, log));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, "text kept");
    EXPECT_EQ(log.steps.load(), 61);
    EXPECT_EQ(log.off_strand.load(), 0);
}

TEST(AsyncOnStrand, TheTasksExceptionIsThrownToTheAwaiter) {
    Runtime runtime(2);
    auto outcome = runtime.block_on([](Runtime& rt) -> asio::awaitable<std::string> {
        try {
            // GCC 12: named before the co_await, not built inside it
            auto running = on_strand(asio::make_strand(rt.executor()), throws_on_strand);
            co_await std::move(running);
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return std::string("no exception");
    }(runtime));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "failed on the strand");
}

// Waits on the strand until cancelled; says so (and where) before it ends.
asio::awaitable<void> waits_until_cancelled(Strand strand, CloseSignal started, std::shared_ptr<std::string> seen) {
    asio::steady_timer timer(strand, asio::steady_timer::time_point::max());
    started.close();
    try {
        co_await timer.async_wait(asio::use_awaitable);
        *seen = "the wait ended";
    } catch (const boost::system::system_error& e) {
        *seen = e.code() == asio::error::operation_aborted && strand.running_in_this_thread()
                    ? "cancelled on the strand"
                    : "failed: " + e.code().message();
        throw;
    }
}

// A cancellation of the awaiting task (here the losing side of a race) reaches the wait inside the strand task,
// as it would reach a wait of the awaiting task itself.
TEST(AsyncOnStrand, TheAwaitersCancellationReachesTheTasksWait) {
    using namespace asio::experimental::awaitable_operators;
    Runtime runtime(4);
    auto seen = std::make_shared<std::string>();
    auto outcome = runtime.block_on([](Runtime& rt, std::shared_ptr<std::string> what) -> asio::awaitable<std::size_t> {
        CloseSignal started;
        Strand strand = asio::make_strand(rt.executor());
        auto waiting = on_strand(strand, waits_until_cancelled, strand, started, what);
        auto ending = started.wait();
        // GCC 12: named before the co_await, not built inside it
        auto race = std::move(waiting) || std::move(ending);
        const auto won = co_await std::move(race);
        co_return won.index();
    }(runtime, seen));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, 1u);
    EXPECT_EQ(*seen, "cancelled on the strand");
}

asio::awaitable<void> spawned_on_strand(Strand strand, std::string text, std::shared_ptr<StrandLog> log,
                                        std::shared_ptr<std::string> out, CloseSignal done) {
    log->step(strand);
    for (int round = 0; round < 20; ++round) {
        co_await asio::post(strand.get_inner_executor(), asio::use_awaitable);
        log->step(strand);
    }
    *out = text;
    done.close();
}

TEST(AsyncOnStrand, ASpawnedTaskStaysOnTheStrandWithItsArguments) {
    Runtime runtime(4);
    auto log = std::make_shared<StrandLog>();
    auto out = std::make_shared<std::string>();
    auto outcome = runtime.block_on([](Runtime& rt, std::shared_ptr<StrandLog> seen,
                                       std::shared_ptr<std::string> text) -> asio::awaitable<void> {
        CloseSignal done;
        Strand strand = asio::make_strand(rt.executor());
        spawn_on_strand(strand, spawned_on_strand, strand, std::string("spawned"), seen, text, done);
        co_await done.wait();
    }(runtime, log, out));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*out, "spawned");
    EXPECT_EQ(log->steps.load(), 21);
    EXPECT_EQ(log->off_strand.load(), 0);
}

}  // namespace
}  // namespace quill::base::async
