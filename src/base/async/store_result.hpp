#pragma once
// Plumbing for the helpers that give a task's result as a Result: the result type, and a task that leaves its
// result in a place the caller owns, so that the non-template parts of the runtime and of the timeout can run it.

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace quill::base::async::detail {

// Result<T> for a plain T; a Result stays as it is rather than being wrapped twice.
template <class T>
struct AsResult {
    using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
    using type = Result<T>;
};

// The Result for a value of type T, moved in.
template <class T>
typename AsResult<T>::type as_result(T&& value) {
    if constexpr (std::is_same_v<std::decay_t<T>, typename AsResult<std::decay_t<T>>::type>) {
        return std::forward<T>(value);
    } else {
        return typename AsResult<std::decay_t<T>>::type(boost::system::in_place_value, std::forward<T>(value));
    }
}

// `out` must outlive the returned task.
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

}  // namespace quill::base::async::detail
