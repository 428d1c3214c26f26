#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quill::base::async {

namespace asio = boost::asio;

namespace {

thread_local bool this_thread_runs_tasks = false;

void report(const std::string& line) {
    // One write per line, so lines of other threads never interleave with it.
    std::fputs(line.c_str(), stderr);
}

// An exception that escapes a handler would end the thread, and with it the process: it is reported and the
// thread goes back to work.
void run_thread(asio::io_context& context) {
    this_thread_runs_tasks = true;
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            report(std::string("Quill runtime: a task failed: ") + e.what() + "\n");
        } catch (...) {
            report("Quill runtime: a task failed\n");
        }
    }
}

}  // namespace

struct Runtime::Impl {
    explicit Impl(std::size_t requested)
        : thread_count(std::max<std::size_t>(requested, 1)),
          context(static_cast<int>(thread_count)),
          work(asio::make_work_guard(context)) {}

    const std::size_t thread_count;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;

    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool stopped = false;
    std::vector<std::thread> threads;
};

std::size_t Runtime::default_thread_count() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t thread_count) : impl_(std::make_unique<Impl>(thread_count)) {}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    for (std::size_t i = 0; i < impl_->thread_count; ++i) {
        impl_->threads.emplace_back([context = &impl_->context] { run_thread(*context); });
    }
}

std::size_t Runtime::thread_count() const { return impl_->thread_count; }

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

Result<void> Runtime::run_to_end(asio::awaitable<void> task) {
    start();
    struct Outcome {
        bool done = false;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->stopped) return Error("the runtime stopped");
    }
    // The handler only runs while the context runs, so the Impl it points at is alive.
    asio::co_spawn(impl_->context, std::move(task), [impl = impl_.get(), outcome](std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        outcome->done = true;
        outcome->failure = std::move(failure);
        impl->changed.notify_all();
    });

    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return outcome->done || impl_->stopped; });
    if (!outcome->done) return Error("the runtime stopped");
    if (!outcome->failure) return {};
    try {
        std::rethrow_exception(outcome->failure);
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("the task failed");
    }
}

void Runtime::stop() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.reset();
    impl_->context.stop();
    impl_->changed.notify_all();
}

void Runtime::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // a runtime thread cannot wait for itself
        } else {
            thread.join();
        }
    }
}

bool on_runtime_thread() { return this_thread_runs_tasks; }

boost::asio::any_io_executor beneath_strands(boost::asio::any_io_executor executor) {
    while (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
        executor = strand->get_inner_executor();
    }
    return executor;
}

}  // namespace quill::base::async
