#include "input/input_watch.hpp"

#include "base/output.hpp"
#include "input/input_lock.hpp"
#include "platform/environment.hpp"
#include "platform/input.hpp"
#include "platform/thread_name.hpp"

#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace quill::input {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t ALIVE_WITHIN_MS = 3000;
constexpr std::uint64_t HOOKS_MISSED_AFTER_MS = 500;
constexpr std::uint32_t HEARTBEAT_PERIOD_MS = 1000;
constexpr auto REINSTALL_PAUSE = std::chrono::seconds(1);
constexpr auto POLL_PERIOD = milliseconds(200);

constexpr const char* WATCHING_LINE = "Quillrest: watching the real mouse and keyboard.";
constexpr const char* STOP_LINE = "Quillrest: the user-input watch stopped. Agent mouse and keyboard stay off.";
constexpr const char* TIMER_LINE =
    "Quillrest: the user-input watch could not keep time. Agent mouse and keyboard stay off.";
constexpr const char* FAILURE_LINE = "Quillrest: the user-input watch failed. Agent mouse and keyboard stay off.";
constexpr const char* MISSED_LINE =
    "Quillrest: the input watch missed a person. Agent mouse and keyboard stay off until the watch is installed "
    "again.";

// The watch whose hooks are installed: a hook procedure has no context of its own.
std::atomic<InputWatch*> hooked_watch{nullptr};

void on_hook_event(std::uint64_t extra_info) {
    if (extra_info == OWN_INPUT_MARK) return;
    if (auto* watch = hooked_watch.load()) watch->note_real_input();
}

// A thread of its own that nothing waits for; one the system will not make leaves the watch off, so agent input
// stays refused.
template <class Body>
void spawn_detached(std::string_view name, Body body) {
    try {
        std::thread(platform::named_thread(name, std::move(body))).detach();
    } catch (const std::exception&) {
    }
}

std::uint64_t ms_between(std::uint64_t earlier, std::uint64_t later) { return later > earlier ? later - earlier : 0; }

}  // namespace

bool in_own_input_window(std::uint32_t last_input, std::uint32_t own_tick) {
    if (own_tick == 0) return false;
    const auto difference = static_cast<std::int32_t>(last_input - own_tick);
    return difference >= -60000 && difference <= 48;
}

InputWatch::InputWatch(base::async::Clock& clock) : clock_(clock), epoch_(clock.now()) {}

std::uint64_t InputWatch::now_ms() { return ms_since_epoch(clock_.now()); }

void InputWatch::note_real_input() { note_real_input(clock_.now()); }

void InputWatch::apply_to_lock(InputLock& lock, base::async::Clock::time_point now) { lock.apply_real_input_if_free(now); }

void InputWatch::check_real_input() {
    const auto last = platform::last_input_tick();
    if (!last) return;
    const std::uint32_t tick = *last;
    if (tick == 0 || tick == last_seen_tick_.load()) return;
    if (in_own_input_window(tick, own_tick_.load())) return;
    last_seen_tick_.store(tick);
    const std::uint64_t previous = last_real_ms_.load();
    const std::uint64_t now = now_ms();
    note_real_input();
    // A person the hooks did not hear: they are no longer called, so they are installed again.
    if (running_.load() && ms_between(previous, now) >= HOOKS_MISSED_AFTER_MS) {
        restart_requested_.store(true);
        if (!missed_logged_.exchange(true)) base::err_line(MISSED_LINE);
    }
}

bool InputWatch::watch_alive() {
    if (!running_.load() || restart_requested_.load()) return false;
    const std::uint64_t heartbeat = heartbeat_ms_.load();
    if (heartbeat == 0) return false;
    return ms_between(heartbeat, now_ms()) < ALIVE_WITHIN_MS;
}

void InputWatch::note_own_injection() { own_tick_.store(platform::tick_count()); }

InputWatch::LoopEnd InputWatch::listen() {
    for (;;) {
        switch (platform::next_thread_message()) {
            case platform::ThreadMessage::failed:
                return LoopEnd::reinstall;
            case platform::ThreadMessage::quit:
                return LoopEnd::end;
            case platform::ThreadMessage::timer:
                heartbeat_ms_.store(std::max<std::uint64_t>(now_ms(), 1));
                if (restart_requested_.exchange(false)) return LoopEnd::reinstall;
                break;
            case platform::ThreadMessage::other:
                break;
        }
    }
}

void InputWatch::run_hook_thread() {
    platform::make_thread_message_queue();
    hook_thread_id_.store(platform::current_thread_id());
    hooked_watch.store(this);
    for (;;) {
        const auto mouse = platform::install_input_hook(platform::HookKind::mouse, on_hook_event);
        const auto keyboard = platform::install_input_hook(platform::HookKind::keyboard, on_hook_event);
        if (mouse == 0 || keyboard == 0) {
            platform::remove_input_hook(mouse);
            platform::remove_input_hook(keyboard);
            running_.store(false);
            base::err_line(FAILURE_LINE);
            clock_.sleep_for(REINSTALL_PAUSE);
            continue;
        }
        if (!platform::set_thread_timer(HEARTBEAT_PERIOD_MS)) {
            running_.store(false);
            platform::remove_input_hook(mouse);
            platform::remove_input_hook(keyboard);
            base::err_line(TIMER_LINE);
            clock_.sleep_for(REINSTALL_PAUSE);
            continue;
        }
        running_.store(true);
        restart_requested_.store(false);
        missed_logged_.store(false);
        // 0 means "never": a heartbeat in the epoch's first millisecond still counts.
        heartbeat_ms_.store(std::max<std::uint64_t>(now_ms(), 1));
        base::err_line(WATCHING_LINE);

        const LoopEnd end = listen();

        running_.store(false);
        platform::kill_thread_timer();
        platform::remove_input_hook(mouse);
        platform::remove_input_hook(keyboard);
        base::err_line(STOP_LINE);
        if (end == LoopEnd::end) {
            hook_thread_id_.store(0);
            return;
        }
        clock_.sleep_for(REINSTALL_PAUSE);
    }
}

void InputWatch::run_poll_thread() {
    for (;;) {
        check_real_input();
        clock_.sleep_for(POLL_PERIOD);
    }
}

void InputWatch::stop_hooks() {
    const std::uint32_t thread = hook_thread_id_.load();
    if (thread != 0) platform::post_quit_to_thread(thread);
}

void start_input_watch(InputWatch& watch) {
    if (platform::env_var("QUILLREST_TEST_PORT")) return;
    std::call_once(watch.started_, [&watch] {
        spawn_detached("quill-input-hook", [&watch] { watch.run_hook_thread(); });
        spawn_detached("quill-input-watch", [&watch] { watch.run_poll_thread(); });
    });
}

}  // namespace quill::input
