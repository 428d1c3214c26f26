#include "input/input_lock.hpp"

#include <algorithm>

namespace quill::input {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto LEND = seconds(2);
constexpr auto CAP = seconds(8);
constexpr auto LONGEST_WAIT = seconds(1);
constexpr std::size_t LINE_ROOM = 8;
constexpr std::uint64_t PERSON_RECENT_MS = 400;

struct ThreadMarks {
    InputSource source = InputSource::none;
    std::optional<std::string> agent;
    Refusals refusals;
};

ThreadMarks& marks() {
    thread_local ThreadMarks m;
    return m;
}

}  // namespace

InputSource input_source() { return marks().source; }

InputSourceScope::InputSourceScope(InputSource source) : saved_(marks().source) { marks().source = source; }

InputSourceScope::~InputSourceScope() { marks().source = saved_; }

void set_current_agent(std::string agent) { marks().agent = std::move(agent); }

Refusals& thread_refusals() { return marks().refusals; }

base::async::Clock::time_point lock_deadline(base::async::Clock::time_point taken_at, base::async::Clock::time_point now) {
    return std::min(now + LEND, taken_at + CAP);
}

InputLock::InputLock(InputWatch& watch, base::async::Clock& clock) : watch_(watch), clock_(clock) { watch_.lock_.store(this); }

InputLock::~InputLock() {
    InputLock* self = this;
    watch_.lock_.compare_exchange_strong(self, nullptr);
}

void InputLock::refresh(base::async::Clock::time_point now) {
    if (watch_.take_real_input_pending()) {
        // A person took over: the holder and the whole line lose, and waiters see the new generation.
        holder_.reset();
        waiting_.clear();
        ++generation_;
        last_release_ = LastRelease::person;
        note_engaged();
        return;
    }
    if (holder_ && deadline_ <= now) {
        holder_.reset();
        last_release_ = LastRelease::lasted;
        waiters_.notify_all();
        note_engaged();
    }
}

void InputLock::remove_waiting(const std::string& agent) {
    std::erase(waiting_, agent);
    note_engaged();
}

void InputLock::apply_real_input_if_free(base::async::Clock::time_point now) {
    // Viewer input comes here for every text; while no agent is involved it costs one atomic read.
    if (!engaged_.load()) return;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock) return;
    refresh(now);
    waiters_.notify_all();
}

LockOutcome InputLock::take(const std::string& agent, base::async::Clock::duration wait) {
    watch_.check_real_input();
    if (!watch_.watch_alive()) return LockOutcome::WatchOff;
    const auto end = clock_.now() + std::min<base::async::Clock::duration>(wait, LONGEST_WAIT);

    std::unique_lock<std::mutex> lock(mutex_);
    refresh(clock_.now());
    const std::uint64_t generation = generation_;

    if (is_holder(agent)) {
        const auto now = clock_.now();
        if (now >= taken_at_ + CAP) {
            holder_.reset();
            last_release_ = LastRelease::lasted;
            note_engaged();
            return LockOutcome::Lasted;
        }
        deadline_ = lock_deadline(taken_at_, now);
        return LockOutcome::Granted;
    }

    const bool in_line = std::find(waiting_.begin(), waiting_.end(), agent) != waiting_.end();
    if (!in_line) {
        if (waiting_.size() >= LINE_ROOM) return LockOutcome::QueueFull;
        if (holder_ || !waiting_.empty()) waiting_.push_back(agent);
        note_engaged();
    }

    const auto may_take = [&] { return !holder_ && (waiting_.empty() || waiting_.front() == agent); };
    for (;;) {
        auto now = clock_.now();
        refresh(now);
        if (generation_ != generation) {
            remove_waiting(agent);
            return LockOutcome::PersonActive;
        }
        if (may_take()) {
            if (!waiting_.empty()) waiting_.pop_front();
            holder_ = agent;
            taken_at_ = now;
            deadline_ = now + LEND;
            last_release_ = LastRelease::none;
            note_engaged();
            return LockOutcome::Granted;
        }
        if (now >= end) {
            remove_waiting(agent);
            return LockOutcome::Busy;
        }
        if (clock_.wait_until(waiters_, lock, end)) continue;
        // The wait ran out: an expiry nobody announced is found here.
        refresh(clock_.now());
        if (generation_ != generation) {
            remove_waiting(agent);
            return LockOutcome::PersonActive;
        }
        if (may_take()) continue;
        remove_waiting(agent);
        return LockOutcome::Busy;
    }
}

bool InputLock::may_inject() {
    auto& m = marks();
    switch (m.source) {
        case InputSource::viewer:
        case InputSource::release:
            return true;
        case InputSource::none:
            return false;
        case InputSource::agent:
            break;
    }
    watch_.check_real_input();
    const std::optional<std::string> agent = m.agent;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now_before = clock_.now();
    refresh(now_before);
    const bool holds = holder_ && agent && *holder_ == *agent;
    if (watch_.watch_alive()) {
        const auto now = clock_.now();
        if (holds && now < taken_at_ + CAP && now < deadline_) {
            deadline_ = lock_deadline(taken_at_, now);
            return true;
        }
        if (holds && now >= taken_at_ + CAP) {
            holder_.reset();
            note_engaged();
            last_release_ = LastRelease::lasted;
            m.refusals.lasted = true;
            waiters_.notify_all();
            return false;
        }
        if (last_release_ == LastRelease::lasted) {
            m.refusals.lasted = true;
        } else {
            m.refusals.person = true;
        }
        return false;
    }
    if (holds) {
        holder_.reset();
        note_engaged();
        waiters_.notify_all();
    }
    m.refusals.watch = true;
    return false;
}

bool InputLock::owned_by(const std::string& agent) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now = clock_.now();
    refresh(now);
    return is_holder(agent) && now < deadline_;
}

InputLock::Status InputLock::status() {
    std::lock_guard<std::mutex> guard(mutex_);
    refresh(clock_.now());
    return {holder_, waiting_.size()};
}

bool InputLock::release(const std::string& agent) {
    std::lock_guard<std::mutex> guard(mutex_);
    refresh(clock_.now());
    if (!is_holder(agent)) return false;
    holder_.reset();
    note_engaged();
    waiters_.notify_all();
    return true;
}

std::optional<std::string> InputLock::check_ui_action_allowed() {
    watch_.check_real_input();
    if (!watch_.watch_alive()) return "The user-input watch is not running. Nothing was changed.";
    const std::uint64_t last_real = watch_.last_real_ms();
    const std::uint64_t now = watch_.now_ms();
    if (last_real != 0 && (now <= last_real || now - last_real < PERSON_RECENT_MS))
        return "A person is using the computer. Nothing was changed.";
    if (input_source() != InputSource::agent) return "Take the input lock before invoke or set.";
    return std::nullopt;
}

}  // namespace quill::input
