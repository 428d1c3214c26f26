#include "base/async/both.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace quill::base::async::detail {

namespace asio = boost::asio;

asio::awaitable<void> both_ended(asio::any_io_executor executor, asio::awaitable<void> a, asio::awaitable<void> b) {
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(a), asio::deferred),
                                                         asio::co_spawn(executor, std::move(b), asio::deferred));
    auto [order, first_failure, second_failure] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;  // both ran; which ended first does not matter
    if (first_failure) std::rethrow_exception(first_failure);
    if (second_failure) std::rethrow_exception(second_failure);
}

}  // namespace quill::base::async::detail
