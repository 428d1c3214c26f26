#pragma once
// The program's asynchronous runtime: one io_context run by a fixed set of threads. Some work blocks a worker
// briefly, so there are never fewer than four. The main thread starts it, blocks on the main task with
// block_on() and stops it at the end.

#include "base/async/store_result.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quill::base::async {

class Runtime {
public:
    // max(4, hardware threads).
    static std::size_t default_thread_count();

    explicit Runtime(std::size_t thread_count = default_thread_count());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops and joins.
    ~Runtime();

    // Starts the threads; later calls do nothing.
    void start();
    std::size_t thread_count() const;
    boost::asio::any_io_executor executor() const;

    // Runs `task` on the runtime (starting it if needed) and blocks the calling thread until the task ends. An
    // exception that leaves the task becomes an error with its text; a stop() before the end gives "the runtime
    // stopped". Never call it from a thread of the runtime itself.
    // A task that gives a Result gives it as it is.
    template <class T>
    typename detail::AsResult<T>::type block_on(boost::asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            return run_to_end(std::move(task));
        } else {
            using Out = typename detail::AsResult<T>::type;
            std::optional<T> out;
            auto ended = run_to_end(detail::store_result(std::move(task), out));
            if (!ended) return Out(boost::system::in_place_error, std::move(ended).error());
            return detail::as_result(std::move(*out));
        }
    }

    // Ends every run at once; tasks still waiting are dropped with the runtime. Safe from any thread.
    void stop();
    // Waits for the threads to end (after stop()).
    void join();

private:
    Result<void> run_to_end(boost::asio::awaitable<void> task);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True on a thread of a Runtime: work that may block for long must go to the blocking pool from here.
bool on_runtime_thread();

// The executor beneath the strands `executor` is wrapped in. A task that runs on a strand and starts work meant for
// the whole runtime hands this on; work started on the strand itself would wait behind every step of the task.
boost::asio::any_io_executor beneath_strands(boost::asio::any_io_executor executor);

}  // namespace quill::base::async
