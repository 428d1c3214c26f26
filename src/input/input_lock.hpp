#pragma once
// The input lock: whose synthetic input may reach the desktop. An agent (a program at the door, or the website's
// bot as WEBSITE_AGENT) must hold it for its input to be sent; it is lent for 2 s at a time, renewed by each
// input the holder sends, never for more than 8 s in all. A person always wins: real input drops the holder and
// empties the line, and while the watch is not alive no agent input goes out. A viewer's input passes; it counts
// as a person instead.

#include "base/async/clock.hpp"
#include "input/input_watch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quill::input {

enum class LockOutcome : std::uint8_t {
    Busy = 0,          // another agent held the lock until the wait ran out
    PersonActive = 1,  // a person used the computer
    Lasted = 2,        // the agent's lock ran out (2 s without input, or 8 s in all)
    WatchOff = 3,      // the user-input watch is not alive
    QueueFull = 4,     // 8 agents were already waiting
    Granted = 5,       // the agent holds the lock; for an action, everything was sent
};

// The fixed agent id of the website's desktop actions; the door's agent ids are random hex and never equal it.
inline constexpr std::string_view WEBSITE_AGENT = "website";

// Who the calling thread injects for: viewer and release input always pass, agent input only for the holder.
enum class InputSource : std::uint8_t { none = 0, agent = 1, viewer = 2, release = 3 };

InputSource input_source();
// Marks the calling thread for the life of the scope, then puts back what was there.
class InputSourceScope {
public:
    explicit InputSourceScope(InputSource source);
    ~InputSourceScope();
    InputSourceScope(const InputSourceScope&) = delete;
    InputSourceScope& operator=(const InputSourceScope&) = delete;

private:
    InputSource saved_;
};

// The agent that may_inject checks for a thread marked agent.
void set_current_agent(std::string agent);

// Why may_inject refused the calling thread's agent input since the flags were last cleared.
struct Refusals {
    bool person = false;
    bool lasted = false;
    bool watch = false;
};
Refusals& thread_refusals();

class InputLock {
public:
    using Clock = base::async::Clock;

    InputLock(InputWatch& watch, base::async::Clock& clock);
    ~InputLock();
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;

    InputWatch& watch() { return watch_; }
    base::async::Clock& clock() { return clock_; }

    // Takes the lock for the agent, waiting at most `wait` (1 s at most) behind the holder and the line.
    LockOutcome take(const std::string& agent, base::async::Clock::duration wait);
    // Whether one input record of the calling thread may be sent; an agent's allowed record renews its lock.
    bool may_inject();
    // The agent holds the lock and its deadline has not passed.
    bool owned_by(const std::string& agent);
    struct Status {
        std::optional<std::string> holder;
        std::size_t waiting = 0;
    };
    Status status();
    // True when the agent held the lock and has released it.
    bool release(const std::string& agent);
    // Nothing when a UI action may go on, else the sentence that says why not.
    std::optional<std::string> check_ui_action_allowed();

    // For the watch: a person's input drops the holder now when nobody holds the mutex, else at the next turn.
    // With no holder and nobody waiting there is nothing to drop now: the next operation applies it first.
    void apply_real_input_if_free(base::async::Clock::time_point now);

private:
    void refresh(base::async::Clock::time_point now);
    void remove_waiting(const std::string& agent);
    bool is_holder(const std::string& agent) const { return holder_ && *holder_ == agent; }
    // Keeps `engaged_` in step with the holder and the line; called with the mutex held after each change.
    void note_engaged() {
        const bool engaged = holder_.has_value() || !waiting_.empty();
        engaged_.store(engaged);
        // The watch's copy lets a person's input skip the call here while nobody holds or waits.
        if (watch_.lock_.load() == this) watch_.lock_engaged_.store(engaged);
    }

    InputWatch& watch_;
    base::async::Clock& clock_;
    std::mutex mutex_;
    std::condition_variable waiters_;
    std::deque<std::string> waiting_;
    std::optional<std::string> holder_;
    base::async::Clock::time_point taken_at_{};
    base::async::Clock::time_point deadline_{};
    std::uint64_t generation_ = 0;
    enum class LastRelease : std::uint8_t { none = 0, person = 1, lasted = 2 } last_release_ = LastRelease::none;
    // A holder or a waiter exists: what a person's input has to reach at once.
    std::atomic<bool> engaged_{false};
};

// The earlier of now + 2 s and taken_at + 8 s.
base::async::Clock::time_point lock_deadline(base::async::Clock::time_point taken_at, base::async::Clock::time_point now);

}  // namespace quill::input
