#include "base/async/run_blocking.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace quill::base::async {

namespace asio = boost::asio;

Error job_failed_error() { return Error("the job failed"); }

namespace {

// Message boxes hold a thread until someone answers them, so the pool is wider than the runtime.
asio::thread_pool& blocking_pool() {
    // Never destroyed: at exit the process must not wait for a job that waits for a person.
    static auto* pool = new asio::thread_pool(std::max<unsigned>(16, 2 * std::thread::hardware_concurrency()));
    return *pool;
}

// The meeting point of a job and its caller; whoever comes second (the job's end or a cancellation) finds the
// handler gone and does nothing. (The handler is only ever move-constructed: Boost 1.81's any_completion_handler
// recurses without end in its move assignment.)
struct Waiting {
    std::mutex mutex;
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
    asio::any_io_executor work;
    asio::cancellation_slot slot;
};

void resume_caller(const std::shared_ptr<Waiting>& waiting, boost::system::error_code ec) {
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
    asio::any_io_executor work;
    {
        std::lock_guard<std::mutex> lock(waiting->mutex);
        if (!waiting->handler) return;
        handler.emplace(std::move(*waiting->handler));
        waiting->handler.reset();
        work = std::move(waiting->work);
    }
    // The work guard travels with the completion and ends on the runtime's thread: released here, on the pool's
    // thread, it could touch an io_context that the woken caller has already torn down.
    asio::any_io_executor target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::post(target, [waiting, handler = std::move(*handler), ec, work = std::move(work)]() mutable {
        if (waiting->slot.is_connected()) waiting->slot.clear();
        work = asio::any_io_executor();
        std::move(handler)(ec);
    });
}

}  // namespace

namespace detail {

asio::awaitable<void> run_on_blocking_pool(std::unique_ptr<BlockingJob> job) {
    auto executor = co_await asio::this_coro::executor;
    auto waiting = std::make_shared<Waiting>();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&](auto handler) {
            waiting->slot = asio::get_associated_cancellation_slot(handler);
            waiting->handler.emplace(std::move(handler));
            waiting->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            if (waiting->slot.is_connected()) {
                waiting->slot.assign([weak = std::weak_ptr<Waiting>(waiting)](asio::cancellation_type) {
                    if (auto cancelled = weak.lock()) resume_caller(cancelled, asio::error::operation_aborted);
                });
            }
            asio::post(blocking_pool(), [waiting, job = std::move(job)]() mutable {
                try {
                    job->run();
                } catch (...) {
                    // The job catches its own; a pool thread must never end by one.
                }
                job.reset();
                resume_caller(waiting, {});
            });
        },
        asio::use_awaitable);
}

}  // namespace detail

}  // namespace quill::base::async
