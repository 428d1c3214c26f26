#pragma once
// Blocking work (UPnP, message boxes, UI Automation, OCR, JPEG, clipboard, input, files) runs on a pool of its
// own threads, never on the runtime's: run_blocking(fn) runs fn there and resumes the caller with its result.

#include "base/async/store_result.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quill::base::async {

// What a job that threw gives: "the job failed".
Error job_failed_error();

namespace detail {

struct BlockingJob {
    virtual ~BlockingJob() = default;
    virtual void run() = 0;
};

// Runs the job on the blocking pool and resumes the caller once it has run. A cancelled caller resumes at once
// (operation_aborted) while the job runs on to its end: a job owns everything it touches. A caller whose execution
// context goes first (a runtime stopped and destroyed) is dropped with the context's other tasks; the job's end then
// touches nothing of it.
boost::asio::awaitable<void> run_on_blocking_pool(std::unique_ptr<BlockingJob> job);

}  // namespace detail

namespace detail {

template <class F, class Out>
struct BlockingCall final : BlockingJob {
    BlockingCall(F f, std::shared_ptr<std::optional<Out>> o) : fn(std::move(f)), out(std::move(o)) {}
    void run() override {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                fn();
                out->emplace();
            } else {
                out->emplace(as_result(fn()));
            }
        } catch (...) {
            out->emplace(boost::system::in_place_error, job_failed_error());
        }
    }
    F fn;
    std::shared_ptr<std::optional<Out>> out;
};

template <class Out>
boost::asio::awaitable<Out> await_blocking(std::unique_ptr<BlockingJob> job, std::shared_ptr<std::optional<Out>> out) {
    co_await run_on_blocking_pool(std::move(job));
    co_return std::move(**out);
}

}  // namespace detail

// Runs fn() on the blocking pool. The result is a Result of fn's value (fn's own Result when it gives one); an
// exception that leaves fn becomes job_failed_error().
//
// GCC 12 destroys a lambda written inside a `co_await` expression twice, so a lambda that captures anything with
// a destructor (a shared_ptr, a string, a unique_ptr) must be named first: `auto job = [..] {..};
// co_await run_blocking(std::move(job));`.
template <class F>
boost::asio::awaitable<typename detail::AsResult<std::invoke_result_t<F&>>::type> run_blocking(F fn) {
    using Out = typename detail::AsResult<std::invoke_result_t<F&>>::type;
    auto out = std::make_shared<std::optional<Out>>();
    auto job = std::make_unique<detail::BlockingCall<F, Out>>(std::move(fn), out);
    return detail::await_blocking<Out>(std::move(job), std::move(out));
}

// Runs fn() on the blocking pool without waiting for it, for a caller that cannot await (a destructor on the
// runtime); an exception that leaves fn is dropped.
void post_blocking(std::function<void()> fn);

}  // namespace quill::base::async
