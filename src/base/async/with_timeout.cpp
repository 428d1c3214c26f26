#include "base/async/with_timeout.hpp"

#include "base/async/on_strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace quill::base::async {

namespace asio = boost::asio;

Error timed_out_error() { return Error("timed out"); }

namespace detail {

namespace {

asio::awaitable<bool> race(asio::awaitable<void> task, SessionClock::time_point due, SessionClock& clock) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, task_failure, sleep_failure] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(task), asio::deferred),
                                                         asio::co_spawn(executor, clock.sleep_until(due), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (task_failure) std::rethrow_exception(task_failure);
        co_return true;
    }
    // The sleep "ended" because this whole wait was cancelled, not because the time ran out.
    if (sleep_failure) std::rethrow_exception(sleep_failure);
    co_return false;
}

}  // namespace

asio::awaitable<bool> finished_within(asio::awaitable<void> task, std::chrono::steady_clock::duration limit,
                                      SessionClock& clock) {
    // The race runs on a strand of its own: Asio's cancellation signals are not thread-safe, and on the
    // many-threaded runtime the winner's cancellation of the timer could otherwise meet the timer's own end.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const auto now = clock.now();
    const auto due = limit < SessionClock::time_point::max() - now ? now + limit : SessionClock::time_point::max();
    co_return co_await on_strand(strand, race, std::move(task), due, std::ref(clock));
}

}  // namespace detail

}  // namespace quill::base::async
