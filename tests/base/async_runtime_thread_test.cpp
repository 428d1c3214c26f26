// Telling a runtime thread from the others, and blocking work posted without a waiter.

#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quill::base::async {
namespace {

namespace asio = boost::asio;

TEST(AsyncRuntimeThread, OnlyTheRuntimesThreadsCountAndPostedWorkRunsOnThePool) {
    EXPECT_FALSE(on_runtime_thread());
    Runtime runtime(1);
    auto seen = runtime.block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
        const bool here = on_runtime_thread();
        auto ask = [] { return on_runtime_thread(); };
        auto on_pool = co_await run_blocking(std::move(ask));
        co_return std::pair{here, on_pool.value()};
    }());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->first);
    EXPECT_FALSE(seen->second);

    std::promise<std::thread::id> ran;
    post_blocking([&] { ran.set_value(std::this_thread::get_id()); });
    post_blocking([] { throw std::runtime_error("dropped"); });  // must not take the pool thread down
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quill::base::async
