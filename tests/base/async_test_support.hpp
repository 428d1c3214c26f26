#pragma once
// What the async primitives' tests share.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace quill::base::async::test {

// Runs the coroutine lambda `body` as a task. The wrapper keeps the lambda (and so its captures) alive for as
// long as the task runs; a failure inside the task surfaces from run() instead of vanishing.
template <class Where, class Body>
void spawn(Where&& where, Body body) {
    boost::asio::co_spawn(
        where, [](Body own) -> boost::asio::awaitable<void> { co_await own(); }(std::move(body)),
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
}

}  // namespace quill::base::async::test
