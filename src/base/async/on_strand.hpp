#pragma once
// Running a coroutine on a strand. The task is spawned onto the strand, so that every step of it, after every
// wait, runs there: a coroutine that only posted itself onto the strand would resume from its next wait on the
// executor it came from, off the strand.
//
// Both take a function and its arguments rather than a ready task or a capturing lambda: the arguments are kept
// in this frame for as long as the task runs (pass std::ref for a parameter taken by reference), and GCC 12
// mishandles a capturing lambda that is itself a coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <type_traits>
#include <utility>

namespace quill::base::async {

// The strand of the runtime's executor, the usual kind.
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

namespace detail {

template <class Function, class... Arguments>
using TaskOf = std::invoke_result_t<Function, Arguments...>;

template <class Task>
struct TaskValue;
template <class T>
struct TaskValue<boost::asio::awaitable<T>> {
    using type = T;
};

// Owns the function and its arguments while the task they make runs.
template <class Function, class... Arguments>
TaskOf<Function, Arguments...> run_owning(Function function, Arguments... arguments) {
    // GCC 12: named before the co_await, not built inside it
    auto task = std::invoke(std::move(function), std::move(arguments)...);
    co_return co_await std::move(task);
}

}  // namespace detail

// Awaits `function(arguments...)` run on `strand`, and gives its result (its exception is thrown here). A
// cancellation of the awaiting task reaches the task's waits as it would if the task were awaited directly: Asio
// hands it over on the strand, with the same default filter (terminal cancellations only).
template <class Executor, class Function, class... Arguments>
boost::asio::awaitable<typename detail::TaskValue<detail::TaskOf<Function, Arguments...>>::type> on_strand(
    boost::asio::strand<Executor> strand, Function function, Arguments... arguments) {
    // This frame keeps the function and the arguments until the task has ended.
    auto task = std::invoke(std::move(function), std::move(arguments)...);
    // The task's steps are continuations of the caller's: on a runtime thread each is queued to that thread, to run
    // as soon as the step before it yields, instead of waking an idle thread for every hop onto and off the strand
    // (a futex wake each, which dominated a small message's round trip).
    auto continuing = boost::asio::prefer(strand, boost::asio::execution::relationship.continuation);
    co_return co_await boost::asio::co_spawn(continuing, std::move(task), boost::asio::use_awaitable);
}

// Starts `function(arguments...)` on `strand` and leaves it running; nothing cancels it from outside. Its result,
// and an exception that leaves it, are dropped, as with Asio's `detached`.
template <class Executor, class Function, class... Arguments>
void spawn_on_strand(boost::asio::strand<Executor> strand, Function function, Arguments... arguments) {
    boost::asio::co_spawn(std::move(strand), detail::run_owning(std::move(function), std::move(arguments)...),
                          boost::asio::detached);
}

}  // namespace quill::base::async
