#include "platform/input.hpp"

#include "platform/sim/input_world.hpp"
#include "platform/sim/world.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

namespace quill::platform {
namespace sim {
namespace {

using Steady = std::chrono::steady_clock;

struct Message {
    enum class Kind { quit, timer, hook } kind = Kind::quit;
    HookEvent on_event = nullptr;
    std::uint64_t extra = 0;
};

// A thread's message queue and its timer.
struct ThreadQueue {
    std::deque<Message> messages;
    bool timer = false;
    std::chrono::milliseconds period{1000};
    Steady::time_point next_tick;
    bool dispatching = false;
    bool waiting = false;  // the thread waits in next_thread_message with nothing to take
};

struct Hook {
    HookHandle handle = 0;
    HookKind kind = HookKind::mouse;
    HookEvent on_event = nullptr;
    std::uint32_t thread = 0;
};

// Never destroyed: detached watch threads may still turn their loops while the process exits.
std::mutex& mutex = *new std::mutex;
std::condition_variable& changed = *new std::condition_variable;
InputWorld& the_input_world = *new InputWorld;
std::map<std::uint32_t, ThreadQueue>& queues = *new std::map<std::uint32_t, ThreadQueue>;
std::vector<Hook>& hooks = *new std::vector<Hook>;
HookHandle next_hook = 1;
std::atomic<std::uint32_t> next_thread_id{1};

std::uint32_t own_thread_id() {
    thread_local std::uint32_t id = next_thread_id.fetch_add(1);
    return id;
}

std::uint32_t tick_locked() {
    if (the_input_world.fixed_tick) return *the_input_world.fixed_tick;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms)) + the_input_world.tick_offset;
}

// The hooks of that kind hear of the event on the threads that installed them.
void reach_hooks_locked(HookKind kind, std::uint64_t extra) {
    for (const auto& hook : hooks) {
        if (hook.kind != kind) continue;
        queues[hook.thread].messages.push_back({Message::Kind::hook, hook.on_event, extra});
    }
    the_input_world.last_input_tick = tick_locked();
}

// Where the cursor goes: absolute records are normalised 0..65535 over the virtual desktop (the primary screen is
// taken as the desktop here), relative ones add.
void apply_mouse_locked(const InputRecord& r, const VirtualDesktop& desktop, std::int32_t& x, std::int32_t& y) {
    auto& w = the_input_world;
    if (r.flags & MOUSE_ABSOLUTE) {
        x = desktop.x + static_cast<std::int32_t>(static_cast<std::int64_t>(r.dx) * desktop.width / 65536);
        y = desktop.y + static_cast<std::int32_t>(static_cast<std::int64_t>(r.dy) * desktop.height / 65536);
    } else if (r.flags & MOUSE_MOVE) {
        x += r.dx;
        y += r.dy;
    }
    const std::pair<std::uint32_t, std::uint32_t> buttons[] = {
        {MOUSE_LEFTDOWN, MOUSE_LEFTUP}, {MOUSE_RIGHTDOWN, MOUSE_RIGHTUP}, {MOUSE_MIDDLEDOWN, MOUSE_MIDDLEUP}};
    for (auto [down, up] : buttons) {
        if (r.flags & down) w.buttons_down |= down;
        if (r.flags & up) w.buttons_down &= ~down;
    }
}

void apply_keyboard_locked(const InputRecord& r) {
    auto& w = the_input_world;
    if (r.flags & KEY_UNICODE) {
        if (!(r.flags & KEY_UP)) w.typed.push_back(static_cast<char16_t>(r.scan));
        return;
    }
    const std::pair<std::uint16_t, bool> key{r.vk, (r.flags & KEY_EXTENDED) != 0};
    if (r.flags & KEY_UP) {
        w.keys_down.erase(key);
    } else {
        w.keys_down.insert(key);
    }
}

bool hook_work_pending_locked() {
    for (const auto& [id, q] : queues) {
        if (q.dispatching) return true;
        for (const auto& m : q.messages)
            if (m.kind == Message::Kind::hook) return true;
    }
    return false;
}

}  // namespace

InputWorldLock::InputWorldLock() : lock_(mutex), world_(&the_input_world) {}

InputWorldLock::~InputWorldLock() {
    // A switch may have changed: loops waiting on it look again.
    lock_.unlock();
    changed.notify_all();
}

InputWorldLock input_world() { return InputWorldLock(); }

void reset_input_world() {
    {
        std::lock_guard guard(mutex);
        the_input_world = InputWorld{};
        for (const auto& hook : hooks) {
            if (hook.kind == HookKind::mouse) ++the_input_world.mouse_hooks;
            if (hook.kind == HookKind::keyboard) ++the_input_world.keyboard_hooks;
        }
    }
    changed.notify_all();
}

VirtualDesktop sim_virtual_desktop() {
    std::vector<SimMonitor> monitors = world()->screens.monitors;
    bool any = false;
    EdgeRect around;
    for (const auto& m : monitors) {
        if (m.rect.right <= m.rect.left || m.rect.bottom <= m.rect.top) continue;
        if (!any) {
            around = m.rect;
            any = true;
            continue;
        }
        around.left = std::min(around.left, m.rect.left);
        around.top = std::min(around.top, m.rect.top);
        around.right = std::max(around.right, m.rect.right);
        around.bottom = std::max(around.bottom, m.rect.bottom);
    }
    if (!any) return {};
    return {around.left, around.top, around.right - around.left, around.bottom - around.top};
}

void person_moves_mouse(std::int32_t x, std::int32_t y) { other_program_moves_mouse(x, y, 0); }

void other_program_moves_mouse(std::int32_t x, std::int32_t y, std::uint64_t extra) {
    move_sim_cursor(x, y);
    {
        std::lock_guard guard(mutex);
        reach_hooks_locked(HookKind::mouse, extra);
    }
    changed.notify_all();
}

void person_taps_key() {
    {
        std::lock_guard guard(mutex);
        reach_hooks_locked(HookKind::keyboard, 0);
        reach_hooks_locked(HookKind::keyboard, 0);
    }
    changed.notify_all();
}

void tick_input_timer() {
    {
        std::lock_guard guard(mutex);
        for (auto& [id, q] : queues)
            if (q.timer) q.messages.push_back({Message::Kind::timer, nullptr, 0});
    }
    changed.notify_all();
}

void wait_input_hooks_idle() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [] { return !hook_work_pending_locked(); });
}

void wait_input_loops_waiting() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [] {
        for (const auto& [id, q] : queues) {
            if (q.timer && (!q.messages.empty() || !q.waiting)) return false;
        }
        return true;
    });
}

bool key_held(std::uint16_t vk, bool extended) {
    std::lock_guard guard(mutex);
    return the_input_world.keys_down.count({vk, extended}) > 0;
}

}  // namespace sim

std::uint32_t send_input(std::span<const InputRecord> records) {
    using namespace sim;
    // The screens and the cursor belong to the world, whose lock is never held with this one.
    const VirtualDesktop desktop = sim_virtual_desktop();
    const SimCursor cursor = sim_cursor();
    std::int32_t x = cursor.x, y = cursor.y;
    {
        std::unique_lock lock(mutex);
        if (the_input_world.send_stalled) {
            ++the_input_world.stalled_sends;
            changed.wait(lock, [] { return !the_input_world.send_stalled; });
            --the_input_world.stalled_sends;
        }
        if (the_input_world.send_blocked) return 0;
        for (const auto& r : records) {
            the_input_world.sent.push_back(r);
            if (r.kind == InputRecord::Kind::mouse) {
                apply_mouse_locked(r, desktop, x, y);
                reach_hooks_locked(HookKind::mouse, r.extra);
            } else {
                apply_keyboard_locked(r);
                reach_hooks_locked(HookKind::keyboard, r.extra);
            }
        }
    }
    changed.notify_all();
    if (x != cursor.x || y != cursor.y) move_sim_cursor(x, y);
    return static_cast<std::uint32_t>(records.size());
}

VirtualDesktop virtual_desktop() { return sim::sim_virtual_desktop(); }

std::uint32_t tick_count() {
    std::lock_guard guard(sim::mutex);
    return sim::tick_locked();
}

std::optional<std::uint32_t> last_input_tick() {
    std::lock_guard guard(sim::mutex);
    if (sim::the_input_world.last_input_fails) return std::nullopt;
    return sim::the_input_world.last_input_tick;
}

HookHandle install_input_hook(HookKind kind, HookEvent on_event) {
    using namespace sim;
    std::lock_guard guard(mutex);
    ++the_input_world.hook_installs;
    const bool fails = kind == HookKind::mouse ? the_input_world.mouse_hook_fails : the_input_world.keyboard_hook_fails;
    if (fails) return 0;
    const HookHandle handle = next_hook++;
    hooks.push_back({handle, kind, on_event, own_thread_id()});
    ++(kind == HookKind::mouse ? the_input_world.mouse_hooks : the_input_world.keyboard_hooks);
    return handle;
}

void remove_input_hook(HookHandle hook) {
    using namespace sim;
    std::lock_guard guard(mutex);
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
        if (it->handle != hook) continue;
        auto& count = it->kind == HookKind::mouse ? the_input_world.mouse_hooks : the_input_world.keyboard_hooks;
        if (count > 0) --count;
        hooks.erase(it);
        return;
    }
}

std::uint32_t current_thread_id() { return sim::own_thread_id(); }

void make_thread_message_queue() {
    std::lock_guard guard(sim::mutex);
    sim::queues[sim::own_thread_id()];
}

bool set_thread_timer(std::uint32_t period_ms) {
    using namespace sim;
    std::lock_guard guard(mutex);
    if (the_input_world.timer_fails) return false;
    auto& q = queues[own_thread_id()];
    q.timer = true;
    q.period = std::chrono::milliseconds(period_ms);
    q.next_tick = Steady::now() + q.period;
    return true;
}

void kill_thread_timer() {
    using namespace sim;
    {
        std::lock_guard guard(mutex);
        auto& q = queues[own_thread_id()];
        q.timer = false;
        std::erase_if(q.messages, [](const Message& m) { return m.kind == Message::Kind::timer; });
    }
    changed.notify_all();  // a wait for the loops no longer waits for this one
}

ThreadMessage next_thread_message() {
    using namespace sim;
    std::unique_lock lock(mutex);
    auto& q = queues[own_thread_id()];
    for (;;) {
        const bool stalled = the_input_world.loop_stalled;
        if (!stalled && !q.messages.empty()) {
            q.waiting = false;
            Message m = q.messages.front();
            q.messages.pop_front();
            if (m.kind == Message::Kind::quit) return ThreadMessage::quit;
            if (m.kind == Message::Kind::timer) return ThreadMessage::timer;
            q.dispatching = true;
            lock.unlock();
            m.on_event(m.extra);
            lock.lock();
            q.dispatching = false;
            lock.unlock();
            changed.notify_all();
            return ThreadMessage::other;
        }
        const bool timed = q.timer && !the_input_world.manual_timer && !stalled;
        if (timed && Steady::now() >= q.next_tick) {
            q.waiting = false;
            q.next_tick = Steady::now() + q.period;
            return ThreadMessage::timer;
        }
        if (!q.waiting) {
            q.waiting = true;
            changed.notify_all();
        }
        if (timed) {
            changed.wait_until(lock, q.next_tick);
        } else {
            changed.wait(lock);
        }
    }
}

bool post_quit_to_thread(std::uint32_t thread_id) {
    using namespace sim;
    {
        std::lock_guard guard(mutex);
        auto it = queues.find(thread_id);
        if (it == queues.end()) return false;
        it->second.messages.push_back({Message::Kind::quit, nullptr, 0});
    }
    changed.notify_all();
    return true;
}

}  // namespace quill::platform
