#include "base/async/with_timeout.hpp"

#include "base/async/on_strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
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

asio::awaitable<bool> race(asio::awaitable<void> task, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [order, task_failure, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(task), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (task_failure) std::rethrow_exception(task_failure);
        co_return true;
    }
    // The timer "ended" because this whole wait was cancelled, not because the time ran out.
    if (timer_error) throw boost::system::system_error(timer_error);
    co_return false;
}

}  // namespace

asio::awaitable<bool> finished_within(asio::awaitable<void> task, std::chrono::steady_clock::duration limit) {
    // The race runs on a strand of its own: Asio's cancellation signals are not thread-safe, and on the
    // many-threaded runtime the winner's cancellation of the timer could otherwise meet the timer's own end.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await on_strand(strand, race, std::move(task), limit);
}

}  // namespace detail

}  // namespace quill::base::async
