#include "base/async/both.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <thread>

namespace quill::base::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncRuntime, DefaultHasAtLeastFourThreads) {
    EXPECT_GE(Runtime::default_thread_count(), 4u);
    EXPECT_GE(Runtime::default_thread_count(), static_cast<std::size_t>(std::thread::hardware_concurrency()));
    EXPECT_EQ(Runtime(0).thread_count(), 1u);
}

// Three tasks that each wait for all three can only finish when three threads run them at once.
TEST(AsyncRuntime, RunsTasksOnItsThreadsAtOnce) {
    Runtime runtime(3);
    auto result = runtime.block_on([]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        auto meeting = std::make_shared<std::barrier<>>(3);
        auto arrived = std::make_shared<std::latch>(2);
        for (int i = 0; i < 2; ++i) {
            asio::post(executor, [meeting, arrived] {
                meeting->arrive_and_wait();
                arrived->count_down();
            });
        }
        meeting->arrive_and_wait();  // this task's thread is the third
        arrived->wait();
        co_return 42;
    }());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
}

// A task on a strand (even a strand of a strand) hands the runtime itself to the work it starts for the runtime.
TEST(AsyncRuntime, BeneathStrandsIsTheRuntimeItself) {
    Runtime runtime(2);
    const auto inner = asio::make_strand(runtime.executor());
    const asio::any_io_executor once = inner;
    const asio::any_io_executor twice = asio::make_strand(once);
    EXPECT_EQ(beneath_strands(twice), runtime.executor());
    EXPECT_EQ(beneath_strands(once), runtime.executor());
    EXPECT_EQ(beneath_strands(runtime.executor()), runtime.executor());
    EXPECT_FALSE(twice == runtime.executor());
}

TEST(AsyncRuntime, AFailedTaskBecomesAnErrorAndTheThreadsGoOn) {
    Runtime runtime(1);
    runtime.start();
    // An exception out of a plain handler would end the only thread if its body did not catch it.
    asio::post(runtime.executor(), [] { throw std::runtime_error("a handler broke"); });

    auto failed = runtime.block_on([]() -> asio::awaitable<void> {
        throw std::runtime_error("the main run broke");
        co_return;
    }());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the main run broke");

    auto fine = runtime.block_on([]() -> asio::awaitable<std::string> { co_return "still running"; }());
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, "still running");
}

TEST(AsyncRuntime, StopEndsABlockedWaitAndLaterRuns) {
    Runtime runtime(2);
    CloseSignal never;
    std::latch task_started(1);
    std::jthread stopper([&] {
        task_started.wait();
        runtime.stop();  // from outside the runtime, while the task waits
    });
    auto waited = runtime.block_on([](std::latch& started, CloseSignal forever) -> asio::awaitable<void> {
        started.count_down();
        co_await forever.wait();
    }(task_started, never));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "the runtime stopped");
    stopper.join();

    auto later = runtime.block_on([]() -> asio::awaitable<void> { co_return; }());
    ASSERT_FALSE(later);
    runtime.join();
    never.close();
}

TEST(AsyncRunBlocking, GivesTheResultFromAnotherThread) {
    Runtime runtime(1);
    auto result = runtime.block_on([]() -> asio::awaitable<Result<bool>> {
        auto runtime_thread = std::this_thread::get_id();
        auto elsewhere = [runtime_thread] { return std::this_thread::get_id() != runtime_thread; };
        co_return co_await run_blocking(std::move(elsewhere));
    }());
    ASSERT_TRUE(result);  // a task's own Result comes back as it is
    EXPECT_TRUE(*result);
}

TEST(AsyncRunBlocking, ResultsErrorsAndExceptions) {
    struct Seen {
        std::optional<Result<std::string>> plain;
        std::optional<Result<int>> refused;
        std::optional<Result<int>> thrown;
        std::optional<Result<void>> done;
        std::optional<Result<int>> unique;
        int ran = 0;
    } seen;
    Runtime runtime(1);
    auto outcome = runtime.block_on([](Seen& out) -> asio::awaitable<void> {
        out.plain = co_await run_blocking([] { return std::string("value"); });
        // A job that gives a Result gives it as it is, not wrapped twice.
        auto refused = co_await run_blocking([]() -> Result<int> { return Error("the clipboard is busy"); });
        static_assert(std::is_same_v<decltype(refused), Result<int>>);
        out.refused = refused;
        out.thrown = co_await run_blocking([]() -> int { throw std::runtime_error("inside"); });
        auto count_run = [&out] { ++out.ran; };
        out.done = co_await run_blocking(std::move(count_run));
        // Named, not written inside the co_await: GCC 12 destroys a lambda written there twice.
        auto owning = [owned = std::make_unique<int>(5)] { return *owned; };
        out.unique = co_await run_blocking(std::move(owning));
    }(seen));
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_TRUE(seen.plain && *seen.plain);
    EXPECT_EQ(**seen.plain, "value");
    ASSERT_TRUE(seen.refused && !*seen.refused);
    EXPECT_EQ(seen.refused->error().message(), "the clipboard is busy");
    ASSERT_TRUE(seen.thrown && !*seen.thrown);
    EXPECT_EQ(seen.thrown->error(), job_failed_error());
    EXPECT_EQ(seen.thrown->error().message(), "the job failed");
    ASSERT_TRUE(seen.done && *seen.done);
    EXPECT_EQ(seen.ran, 1);
    ASSERT_TRUE(seen.unique && *seen.unique);
    EXPECT_EQ(**seen.unique, 5);
}

// A caller that stops waiting (here: its time ran out) leaves at once; the job runs on to its end by itself.
TEST(AsyncRunBlocking, ACancelledCallerLeavesTheJobRunning) {
    Runtime runtime(2);
    auto release = std::make_shared<std::latch>(1);
    auto finished = std::make_shared<std::latch>(1);
    auto result = runtime.block_on([](auto gate, auto end) -> asio::awaitable<Result<int>> {
        auto job = [gate, end] {
            gate->wait();
            end->count_down();
            return 1;
        };
        co_return co_await with_timeout(run_blocking(std::move(job)), 0s);
    }(release, finished));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), timed_out_error());
    release->count_down();
    finished->wait();
}

// A runtime that goes while a job runs drops the job's caller with its other tasks, and the job, when it ends,
// touches nothing of the runtime (under AddressSanitizer a post into the freed context would stop the tests).
TEST(AsyncRunBlocking, ARuntimeThatGoesFirstDropsTheCallerAndItsJobEndsAlone) {
    auto started = std::make_shared<std::latch>(1);
    auto release = std::make_shared<std::latch>(1);
    auto finished = std::make_shared<std::latch>(1);
    auto dropped = std::make_shared<std::latch>(1);
    struct Frame {
        std::shared_ptr<std::latch> dropped;
        ~Frame() { dropped->count_down(); }
    };
    {
        Runtime runtime(2);
        runtime.start();
        auto caller = [](auto in_job, auto gate, auto end, auto gone) -> asio::awaitable<void> {
            Frame frame{gone};
            auto job = [in_job, gate, end] {
                in_job->count_down();
                gate->wait();
                end->count_down();
            };
            co_await run_blocking(std::move(job));
            ADD_FAILURE() << "the caller resumed after its runtime stopped";
        };
        asio::co_spawn(runtime.executor(), caller(started, release, finished, dropped), asio::detached);
        started->wait();
    }
    EXPECT_TRUE(dropped->try_wait()) << "the caller outlived its runtime";
    release->count_down();
    finished->wait();
}

TEST(AsyncWithTimeout, TheFirstToEndDecides) {
    asio::io_context context;
    CloseSignal never;
    std::optional<Result<int>> quick;
    std::optional<Result<void>> slow;
    std::optional<Result<std::string>> flattened;
    std::string thrown;
    asio::co_spawn(
        context,
        [](auto& quick_out, auto& slow_out, auto& flat_out, auto& thrown_out, CloseSignal forever) -> asio::awaitable<void> {
            quick_out = co_await with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 1h);
            slow_out = co_await with_timeout(forever.wait(), 0s);
            flat_out = co_await with_timeout(
                []() -> asio::awaitable<Result<std::string>> { co_return Error("refused"); }(), 1h);
            try {
                // `||` alone would wait out the hour and drop this exception.
                (void)co_await with_timeout(
                    []() -> asio::awaitable<int> {
                        throw std::runtime_error("broken");
                        co_return 0;
                    }(),
                    1h);
            } catch (const std::runtime_error& e) {
                thrown_out = e.what();
            }
        }(quick, slow, flattened, thrown, never),
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    context.run();
    ASSERT_TRUE(quick && *quick);
    EXPECT_EQ(**quick, 7);
    ASSERT_TRUE(slow);
    ASSERT_FALSE(*slow);
    EXPECT_EQ(slow->error().message(), "timed out");
    ASSERT_TRUE(flattened);
    ASSERT_FALSE(*flattened);
    EXPECT_EQ(flattened->error().message(), "refused");
    EXPECT_EQ(thrown, "broken");
}

// Each task waits for what the other does, so they must run at once; an exception waits for the other's end.
TEST(AsyncBoth, RunsBothAtOnceAndGivesBothResults) {
    Runtime runtime(4);
    struct Shared {
        CloseSignal first_ran, second_ran, second_ended;
    };
    auto shared = std::make_shared<Shared>();
    auto first = [](std::shared_ptr<Shared> s) -> asio::awaitable<int> {
        s->first_ran.close();
        co_await s->second_ran.wait();
        co_return 1;
    };
    auto second = [](std::shared_ptr<Shared> s) -> asio::awaitable<Result<std::string>> {
        s->second_ran.close();
        co_await s->first_ran.wait();
        co_return ok(std::string("two"));
    };
    auto run = [&]() -> asio::awaitable<std::pair<int, Result<std::string>>> {
        auto executor = co_await asio::this_coro::executor;
        auto a = first(shared);
        auto b = second(shared);
        // GCC 12: named before the co_await, not built inside it
        auto together = both(executor, std::move(a), std::move(b));
        co_return co_await std::move(together);
    };
    auto got = runtime.block_on(run());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, 1);
    ASSERT_TRUE(got->second);
    EXPECT_EQ(*got->second, "two");

    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("broken");
        co_return 0;
    };
    auto slow = [](std::shared_ptr<Shared> s) -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        s->second_ended.close();
        co_return 2;
    };
    auto run_failing = [&]() -> asio::awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        auto a = failing();
        auto b = slow(shared);
        auto together = both(executor, std::move(a), std::move(b));
        try {
            (void)co_await std::move(together);  // the test is about the exception
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what()) + (shared->second_ended.is_closed() ? ", after the other" : ", too early");
        }
        co_return std::string("no exception");
    };
    auto thrown = runtime.block_on(run_failing());
    ASSERT_TRUE(thrown);
    EXPECT_EQ(*thrown, "broken, after the other");
}

}  // namespace
}  // namespace quill::base::async
