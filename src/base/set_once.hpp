#pragma once
// A process-wide value that is set once: the first set wins, a later set leaves it unchanged, and readers see
// nothing until it is set. After the set it never changes, so readers on any thread may keep the reference.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace quill::base {

template <class T>
class SetOnce {
public:
    // True when this call set the value.
    bool set(T value) {
        std::lock_guard guard(mutex_);
        if (ready_.load(std::memory_order_relaxed)) return false;
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
        return true;
    }

    // The value, or null while it is unset.
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace quill::base
