#pragma once
// The user-input watch: is a person using this computer's own mouse or keyboard, and can that be trusted? The
// hook thread's low-level hooks note every event that does not carry our mark, and its one-second timer proves
// the hooks still run; the poll thread asks for the last-input time every 200 ms and, when the hooks missed a
// person, has them installed again. Agents inject only while the watch is alive (see input_lock.hpp).

#include "base/async/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace quill::input {

// In dwExtraInfo of every input record we send; the hooks and the poll let it pass.
inline constexpr std::uint64_t OWN_INPUT_MARK = 0x5D5D0001;

// Whether a last-input time belongs to our own last injection: from 60 s before it to 48 ms after it, as a
// signed 32-bit difference (the tick count wraps).
bool in_own_input_window(std::uint32_t last_input, std::uint32_t own_tick);

class InputLock;

class InputWatch {
public:
    explicit InputWatch(base::async::Clock& clock = base::async::steady_clock());
    InputWatch(const InputWatch&) = delete;
    InputWatch& operator=(const InputWatch&) = delete;

    base::async::Clock& clock() { return clock_; }
    // Whole milliseconds since the watch's epoch (its making).
    std::uint64_t now_ms();
    // The same for a reading of the watch's clock.
    std::uint64_t ms_of(base::async::Clock::time_point now) const { return ms_since_epoch(now); }

    // A person's input now: stamped, and the input lock drops its holder when its mutex is free at once (else at
    // its next operation).
    void note_real_input();
    // The same, for a caller that has just read this watch's clock. Inline: viewer input comes here for every text.
    void note_real_input(base::async::Clock::time_point now) { note_real_input(now, ms_since_epoch(now)); }
    // The same with the reading's milliseconds since the epoch (ms_of(now)) worked out by the caller, once for
    // several texts.
    void note_real_input(base::async::Clock::time_point now, std::uint64_t ms) {
        // Only ever raised: a reading shared by texts that arrived together may be older than another party's note.
        // A run of texts in the same millisecond costs one read here.
        std::uint64_t last = last_real_ms_.load(std::memory_order_relaxed);
        while (last < ms && !last_real_ms_.compare_exchange_weak(last, ms, std::memory_order_relaxed)) {
        }
        // Already raised (it stays so until an agent's lock takes it): a read, not a full fence on every move.
        if (!real_input_pending_.load()) real_input_pending_.store(true);
        if (!lock_engaged_.load()) return;
        if (auto* lock = lock_.load()) apply_to_lock(*lock, now);
    }
    // One look at the last-input time (the poll's turn; the lock's operations run it before they decide).
    void check_real_input();
    // The hooks and their timer are installed, no restart is asked for and the heartbeat is under 3 s old.
    bool watch_alive();
    // Stamps our own injection, just before a SendInput.
    void note_own_injection();

    // The hook thread's body: installs, listens, reinstalls on request, until stop_hooks().
    void run_hook_thread();
    // The poll thread's body: check_real_input() every 200 ms, for ever.
    [[noreturn]] void run_poll_thread();
    // Ends the hook thread's loop (a quit to its thread); nothing when it does not run.
    void stop_hooks();

    // Read and cleared by the input lock's refresh.
    bool take_real_input_pending() { return real_input_pending_.exchange(false); }

    std::uint32_t hook_thread_id() const { return hook_thread_id_.load(); }
    std::uint64_t last_real_ms() const { return last_real_ms_.load(); }
    bool restart_requested() const { return restart_requested_.load(); }
    bool running() const { return running_.load(); }
    std::uint64_t heartbeat_ms() const { return heartbeat_ms_.load(); }
    std::uint32_t own_tick() const { return own_tick_.load(); }

private:
    friend class InputLock;
    friend void start_input_watch(InputWatch& watch);
    enum class LoopEnd { reinstall, end };
    LoopEnd listen();
    // Out of line: the lock is not defined here.
    static void apply_to_lock(InputLock& lock, base::async::Clock::time_point now);
    std::uint64_t ms_since_epoch(base::async::Clock::time_point now) const {
        const auto since = now - epoch_;
        if (since.count() <= 0) return 0;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }

    base::async::Clock& clock_;
    const base::async::Clock::time_point epoch_;
    std::atomic<InputLock*> lock_{nullptr};  // set by the lock made on this watch
    std::atomic<bool> lock_engaged_{false};  // that lock's holder or line exists (written by the lock)

    std::atomic<std::uint32_t> hook_thread_id_{0};
    std::atomic<std::uint64_t> last_real_ms_{0};
    std::atomic<std::uint32_t> last_seen_tick_{0};
    std::atomic<std::uint32_t> own_tick_{0};
    std::atomic<bool> real_input_pending_{false};
    std::atomic<bool> restart_requested_{false};
    std::atomic<bool> missed_logged_{false};
    std::atomic<std::uint64_t> heartbeat_ms_{0};
    std::atomic<bool> running_{false};
    std::once_flag started_;  // start_input_watch's
};

// Starts the watch's two threads, once per watch; a test copy (QUILLREST_TEST_PORT present, whatever its value)
// never watches, so agent input is refused there. The watch must outlive the process's threads (they are
// detached), and the input lock is made on it first, so that the lock hears real input from the first event on.
void start_input_watch(InputWatch& watch);

}  // namespace quill::input
