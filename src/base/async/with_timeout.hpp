#pragma once
// The first of a task and a deadline. Plain `a || b` of Asio's awaitable operators serves the other races;
// this one keeps an exception of the task (`||` would wait out the timer and drop it) and says which won.

#include "base/async/session_clock.hpp"
#include "base/async/store_result.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace quill::base::async {

// What a task that ran out of time gives: "timed out".
Error timed_out_error();

namespace detail {

// True when the task ended before `limit` passed on `clock`, false when the time ran out first (the task is then
// cancelled and awaited). An exception of the task is rethrown.
boost::asio::awaitable<bool> finished_within(boost::asio::awaitable<void> task,
                                             std::chrono::steady_clock::duration limit, SessionClock& clock);

}  // namespace detail

// The task's result, or timed_out_error() when `limit` passes first on `clock` (which outlives the wait). A task
// that gives a Result gives it as it is.
template <class T>
boost::asio::awaitable<typename detail::AsResult<T>::type> with_timeout(boost::asio::awaitable<T> task,
                                                                           std::chrono::steady_clock::duration limit,
                                                                           SessionClock& clock) {
    using Out = typename detail::AsResult<T>::type;
    if constexpr (std::is_void_v<T>) {
        const bool finished = co_await detail::finished_within(std::move(task), limit, clock);
        if (!finished) {
            co_return Out(boost::system::in_place_error, timed_out_error());
        }
        co_return Out{};
    } else {
        std::optional<T> out;
        auto storing = detail::store_result(std::move(task), out);
        const bool finished = co_await detail::finished_within(std::move(storing), limit, clock);
        if (!finished) {
            co_return Out(boost::system::in_place_error, timed_out_error());
        }
        co_return detail::as_result(std::move(*out));
    }
}

// The same on the system's monotonic clock.
template <class T>
boost::asio::awaitable<typename detail::AsResult<T>::type> with_timeout(boost::asio::awaitable<T> task,
                                                                           std::chrono::steady_clock::duration limit) {
    return with_timeout(std::move(task), limit, *steady_session_clock());
}

}  // namespace quill::base::async
