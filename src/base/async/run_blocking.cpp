#include "base/async/run_blocking.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiting;

// The callers of one execution context (a runtime's io_context, say) that wait for their jobs. The lock is the
// context's: a job that ends resumes its caller under it, and the context's end drops every caller still waiting
// under it, so a job never posts into a context that is gone.
struct Callers {
    std::mutex mutex;
    bool gone = false;
    std::set<std::shared_ptr<Waiting>> waiting;
};

// The meeting point of a job and its caller; whoever comes second (the job's end, a cancellation or the context's
// end) finds the handler gone and does nothing. (The handler is only ever move-constructed: Boost 1.81's
// any_completion_handler recurses without end in its move assignment.)
struct Waiting {
    std::shared_ptr<Callers> callers;
    std::optional<Handler> handler;
    asio::any_io_executor work;
    asio::cancellation_slot slot;
};

// Lives as long as its execution context. When the context goes it drops the callers still waiting, together with
// every other task of the context: a runtime stopped while a job runs is destroyed with nothing of it left to
// touch, and the job, when it ends, finds its caller gone.
class CallersOfContext final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit CallersOfContext(asio::execution_context& context)
        : asio::execution_context::service(context), callers_(std::make_shared<Callers>()) {}

    const std::shared_ptr<Callers>& callers() const { return callers_; }

private:
    void shutdown() override {
        std::vector<std::optional<Handler>> handlers;
        std::vector<asio::any_io_executor> works;
        {
            std::lock_guard<std::mutex> lock(callers_->mutex);
            callers_->gone = true;
            for (const auto& waiting : callers_->waiting) {
                if (waiting->slot.is_connected()) waiting->slot.clear();
                handlers.push_back(std::move(waiting->handler));
                waiting->handler.reset();
                works.push_back(std::move(waiting->work));
            }
            callers_->waiting.clear();
        }
        // Destroyed outside the lock: a caller's frames go with its handler, and the work counts with the works.
        handlers.clear();
        works.clear();
    }

    std::shared_ptr<Callers> callers_;
};

asio::execution_context::id CallersOfContext::id;

void resume_caller(const std::shared_ptr<Waiting>& waiting, boost::system::error_code ec) {
    // Under the context's lock from the look at the handler to the post: the context cannot end in between.
    std::lock_guard<std::mutex> lock(waiting->callers->mutex);
    if (!waiting->handler) return;
    Handler handler(std::move(*waiting->handler));
    waiting->handler.reset();
    asio::any_io_executor work = std::move(waiting->work);
    waiting->callers->waiting.erase(waiting);
    // The work guard travels with the completion and ends on the runtime's thread: released here, on the pool's
    // thread, it could touch an io_context that the woken caller has already torn down.
    asio::any_io_executor target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::post(target, [waiting, handler = std::move(handler), ec, work = std::move(work)]() mutable {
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
    waiting->callers = asio::use_service<CallersOfContext>(asio::query(executor, asio::execution::context)).callers();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&](auto handler) {
            std::lock_guard<std::mutex> lock(waiting->callers->mutex);
            waiting->slot = asio::get_associated_cancellation_slot(handler);
            waiting->handler.emplace(std::move(handler));
            waiting->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            waiting->callers->waiting.insert(waiting);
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

void post_blocking(std::function<void()> fn) {
    asio::post(blocking_pool(), [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            // A pool thread must never end by one.
        }
    });
}

}  // namespace quill::base::async
