#pragma once
// Two tasks at once, both awaited: each is started on the executor, so that on the many-threaded runtime one does
// not wait behind the other when both have work.

#include "base/async/store_result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace quill::base::async {

namespace detail {

// Returns once both have ended; an exception of either is rethrown then (the first's if both threw).
boost::asio::awaitable<void> both_ended(boost::asio::any_io_executor executor, boost::asio::awaitable<void> a,
                                        boost::asio::awaitable<void> b);

}  // namespace detail

// Both results, once both tasks have ended.
template <class A, class B>
boost::asio::awaitable<std::pair<A, B>> both(boost::asio::any_io_executor executor, boost::asio::awaitable<A> a,
                                             boost::asio::awaitable<B> b) {
    std::optional<A> first;
    std::optional<B> second;
    auto storing_first = detail::store_result(std::move(a), first);
    auto storing_second = detail::store_result(std::move(b), second);
    co_await detail::both_ended(std::move(executor), std::move(storing_first), std::move(storing_second));
    co_return std::pair<A, B>(std::move(*first), std::move(*second));
}

}  // namespace quill::base::async
