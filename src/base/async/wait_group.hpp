#pragma once
// Counts running pieces of work; a coroutine can wait until the count is back at zero.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>

#include "base/async/wait_list.hpp"

namespace quill::base::async {

class WaitGroup {
public:
    WaitGroup() = default;
    WaitGroup(const WaitGroup&) = delete;
    WaitGroup& operator=(const WaitGroup&) = delete;

    void add(std::size_t count = 1);
    // Marks one piece done; the waiters wake when the count reaches zero. More done() than add() is ignored.
    void done();
    std::size_t count() const;
    // Returns once the count is zero (at once when it already is).
    boost::asio::awaitable<void> wait();

private:
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    WaitList waiters_{mutex_};
};

}  // namespace quill::base::async
