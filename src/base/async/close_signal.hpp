#pragma once
// A signal that fires once and for all: every coroutine waiting on it wakes, and every later wait returns at
// once. Copies are handles on the same signal, so a task can keep its own.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quill::base::async {

class CloseSignal {
public:
    CloseSignal();

    // Fires the signal; later calls do nothing.
    void close();
    bool is_closed() const;
    // Returns once the signal has fired. Cancelling it (say as the losing side of `a || b`) throws
    // operation_aborted, as Asio's operations do.
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quill::base::async
