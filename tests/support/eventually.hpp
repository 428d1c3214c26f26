#pragma once
// Polls a condition until it holds or the limit passes: for tests that wait on another thread, process or window.

#include <chrono>
#include <thread>

namespace quill::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quill::test
