#pragma once
// A watch and an input lock of a test's own on the simulated desktop, on a clock that moves only when the test
// says so: the hook thread runs and keeps its heartbeat as long as the test ticks the timer, and a person's
// events reach the hooks.

#include "input/input_lock.hpp"
#include "input/input_watch.hpp"
#include "platform/sim/input_world.hpp"

#include "support/manual_clock.hpp"
#include "support/captured_lines.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quill::input::test {

// The input records the simulated desktop has been sent so far.
inline std::vector<platform::InputRecord> sent() { return platform::sim::input_world()->sent; }

// The lines written to the standard streams while one is alive.
using CapturedLines = quill::test::CapturedLines;

class WatchedDesktop {
public:
    // With `start_hooks`, the hook thread runs and the watch is alive once this returns.
    explicit WatchedDesktop(bool start_hooks = true) {
        {
            auto w = platform::sim::input_world();
            w->manual_timer = true;
            w->fixed_tick = 100000;  // our own injections always fall in the own-input window
        }
        if (start_hooks) start();
    }
    ~WatchedDesktop() { stop(); }

    void start() {
        hook_thread = std::thread([this] { watch.run_hook_thread(); });
        while (!watch.running()) std::this_thread::yield();
        platform::sim::wait_input_loops_waiting();  // in its loop, past what it sets on the way in
    }
    void stop() {
        if (!hook_thread.joinable()) return;
        watch.stop_hooks();
        hook_thread.join();
    }

    // Moves the clock, then has the timer tick so the heartbeat stays fresh.
    void advance(base::async::Clock::duration by) {
        clock.advance(by);
        beat();
    }
    // Returns once the loop has done all the tick asks: the heartbeat, and a restart asked for before it.
    void beat() {
        const auto want = watch.now_ms();
        platform::sim::tick_input_timer();
        while (watch.heartbeat_ms() < want) std::this_thread::yield();
        platform::sim::wait_input_loops_waiting();
    }
    // A person moves the mouse; the hooks have heard of it, and the poll has had its turn, when this returns.
    void person_moves() {
        platform::sim::person_moves_mouse(10, 10);
        platform::sim::wait_input_hooks_idle();
        watch.check_real_input();
    }

    ::quill::test::ManualClock clock;
    InputWatch watch{clock};
    InputLock lock{watch, clock};
    std::thread hook_thread;
};

// Marks the calling thread as acting for `agent` with fresh refusal flags, for the life of the scope.
class ActingFor {
public:
    explicit ActingFor(const std::string& agent) : scope_(InputSource::agent) {
        set_current_agent(agent);
        thread_refusals() = {};
    }

private:
    InputSourceScope scope_;
};

}  // namespace quill::input::test
