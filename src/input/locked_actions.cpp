#include "input/locked_actions.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "input/key_names.hpp"

#include <array>
#include <chrono>
#include <mutex>

namespace quill::input {
namespace {

using std::chrono::milliseconds;

constexpr auto TAKE_WAIT = std::chrono::seconds(1);
constexpr auto BETWEEN_CLICKS = milliseconds(70);
constexpr auto DRAG_PAUSE = milliseconds(30);
constexpr std::size_t CHUNK = 48;
constexpr std::size_t MOST_CHORD_PARTS = 4;

base::Result<void> no_ui_tree() { return base::Error("The UI tree is not available here. Nothing was changed."); }

// What the refusal flags of the calling thread say, Granted when none is set.
LockOutcome outcome_of_refusals() {
    const Refusals& refusals = thread_refusals();
    if (refusals.watch) return LockOutcome::WatchOff;
    if (refusals.person) return LockOutcome::PersonActive;
    if (refusals.lasted) return LockOutcome::Lasted;
    return LockOutcome::Granted;
}

void type_in_chunks(Injector& injector, std::string_view text, std::size_t& count) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::string_view chunk = base::utf8_prefix(text.substr(pos), CHUNK);
        count += base::utf8_scalar_count(chunk);
        inject_input(injector, Text{std::string(chunk), 0});
        pos += chunk.size();
    }
}

bool fraction_in_range(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

struct Modifier {
    std::string_view word;
    std::string_view key;
};
constexpr std::array<Modifier, 6> MODIFIERS{{
    {"ctrl", "ControlLeft"},
    {"control", "ControlLeft"},
    {"shift", "ShiftLeft"},
    {"alt", "AltLeft"},
    {"meta", "MetaLeft"},
    {"win", "MetaLeft"},
}};

constexpr std::array<Modifier, 16> KEY_ALIASES{{
    {"up", "ArrowUp"},
    {"down", "ArrowDown"},
    {"left", "ArrowLeft"},
    {"right", "ArrowRight"},
    {"esc", "Escape"},
    {"escape", "Escape"},
    {"tab", "Tab"},
    {"end", "End"},
    {"home", "Home"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"space", "Space"},
    {"delete", "Delete"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"backspace", "Backspace"},
}};

}  // namespace

ActionOutcome action_outcome(LockOutcome outcome) {
    switch (outcome) {
        case LockOutcome::Busy:
        case LockOutcome::QueueFull:
            return ActionOutcome::PointerBusy;
        case LockOutcome::PersonActive:
            return ActionOutcome::PersonActive;
        case LockOutcome::Lasted:
            return ActionOutcome::LockLasted;
        case LockOutcome::WatchOff:
            return ActionOutcome::WatchOff;
        case LockOutcome::Granted:
            return ActionOutcome::Done;
    }
    return ActionOutcome::PointerBusy;
}

std::optional<std::string> chord_key_name(std::string_view part) {
    const std::string lowered = base::ascii_lowered(part);
    if (lowered.size() == 1 && lowered[0] >= 'a' && lowered[0] <= 'z')
        return std::string("Key") + static_cast<char>(lowered[0] - 'a' + 'A');
    if (lowered.size() == 1 && lowered[0] >= '0' && lowered[0] <= '9') return std::string("Digit") + lowered[0];
    for (const auto& alias : KEY_ALIASES)
        if (alias.word == lowered) return std::string(alias.key);
    if (key_code_for_name(part)) return std::string(part);
    return std::nullopt;
}

LockedActions::LockedActions(InputLock& lock, FirstScreen first_screen)
    : lock_(lock), first_screen_(std::move(first_screen)) {}

void LockedActions::set_ui_element_ops(UiElementOps ops) {
    std::lock_guard<std::mutex> guard(ui_ops_mutex_);
    ui_ops_ = std::move(ops);
}

Injector LockedActions::fresh_injector() { return injector_for_first_screen(first_screen_, lock_); }

void LockedActions::point_at_first_screen(Injector& injector) {
    const auto rect = first_screen_ ? first_screen_() : std::nullopt;
    if (rect && injector.area) state::set_input_area(*injector.area, *rect);
}

template <class Act>
LockOutcome LockedActions::in_lock(const std::string& agent, Act&& act) {
    lock_.watch().check_real_input();
    if (!lock_.watch().watch_alive()) return LockOutcome::WatchOff;
    const bool held = lock_.owned_by(agent);
    if (!held) {
        const LockOutcome took = lock_.take(agent, TAKE_WAIT);
        if (took != LockOutcome::Granted) return took;
    }
    // A lock taken for this action goes back however the action ends: an action that failed must not leave it
    // held until it lapses.
    struct ReleaseTaken {
        InputLock& lock;
        const std::string& agent;
        bool taken;
        ~ReleaseTaken() {
            if (taken) lock.release(agent);
        }
    } release_taken{lock_, agent, !held};
    set_current_agent(agent);
    thread_refusals() = {};
    {
        InputSourceScope as_agent(InputSource::agent);
        act();
    }
    return outcome_of_refusals();
}

LockOutcome LockedActions::locked_key_chord(const std::string& agent, const std::string& key,
                                            const std::vector<std::string>& modifiers) {
    return in_lock(agent, [&] {
        Injector injector = fresh_injector();
        for (const auto& modifier : modifiers) inject_input(injector, Key{modifier, true});
        inject_input(injector, Key{key, true});
        inject_input(injector, Key{key, false});
        for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
            inject_input(injector, Key{*modifier, false});
        }
    });
}

LockOutcome LockedActions::locked_move(const std::string& agent, double x, double y) {
    return in_lock(agent, [&] {
        Injector injector = fresh_injector();
        inject_input(injector, Move{x, y});
    });
}

LockOutcome LockedActions::locked_click(const std::string& agent, std::uint8_t count,
                                        std::optional<std::pair<double, double>> point, std::uint8_t button) {
    return in_lock(agent, [&] {
        Injector injector = fresh_injector();
        for (std::uint8_t i = 1; i <= count && i != 0; ++i) {
            if (point) {
                inject_input(injector, Down{point->first, point->second, button});
                inject_input(injector, Up{point->first, point->second, button});
            } else {
                // Where the pointer is: button records only, which the injector does not hold.
                for (bool down : {true, false}) {
                    if (!lock_.may_inject()) continue;
                    platform::InputRecord record;
                    record.kind = platform::InputRecord::Kind::mouse;
                    record.flags = button_flag(button, down);
                    record.extra = OWN_INPUT_MARK;
                    lock_.watch().note_own_injection();
                    platform::send_input(std::span<const platform::InputRecord>(&record, 1));
                }
            }
            if (i < count) lock_.clock().sleep_for(BETWEEN_CLICKS);
            if (i == 255) break;
        }
    });
}

LockOutcome LockedActions::locked_scroll(const std::string& agent, double x, double y, double dy) {
    return in_lock(agent, [&] {
        Injector injector = fresh_injector();
        inject_input(injector, Wheel{x, y, dy, 0});
    });
}

LockOutcome LockedActions::locked_drag(const std::string& agent, double start_x, double start_y, std::uint8_t button,
                                       double end_x, double end_y) {
    return in_lock(agent, [&] {
        Injector injector = fresh_injector();
        inject_input(injector, Down{start_x, start_y, button});
        lock_.clock().sleep_for(DRAG_PAUSE);
        inject_input(injector, Move{end_x, end_y});
        lock_.clock().sleep_for(DRAG_PAUSE);
        inject_input(injector, Up{end_x, end_y, button});
    });
}

TypedText LockedActions::locked_type_text(const std::string& agent, std::string_view text, bool press_enter) {
    std::size_t count = 0;
    const LockOutcome outcome = in_lock(agent, [&] {
        Injector injector = fresh_injector();
        type_in_chunks(injector, text, count);
        if (press_enter) {
            inject_input(injector, Key{"Enter", true});
            inject_input(injector, Key{"Enter", false});
        }
    });
    return {outcome, outcome == LockOutcome::Granted ? count : 0};
}

LockOutcome LockedActions::locked_door_move(const std::string& agent, base::NamedLock<Injector>& door, double x,
                                            double y) {
    return in_lock(agent, [&] {
        auto injector = door.lock_even_if_poisoned();
        point_at_first_screen(*injector);
        inject_input(*injector, Move{x, y});
    });
}

LockOutcome LockedActions::locked_door_click(const std::string& agent, base::NamedLock<Injector>& door, double x,
                                             double y, std::uint8_t button) {
    return in_lock(agent, [&] {
        auto injector = door.lock_even_if_poisoned();
        point_at_first_screen(*injector);
        inject_input(*injector, Down{x, y, button});
        inject_input(*injector, Up{x, y, button});
    });
}

LockOutcome LockedActions::locked_door_key(const std::string& agent, base::NamedLock<Injector>& door,
                                           const std::string& key, bool down) {
    return in_lock(agent, [&] {
        auto injector = door.lock_even_if_poisoned();
        inject_input(*injector, Key{key, down});
    });
}

LockOutcome LockedActions::locked_door_type(const std::string& agent, base::NamedLock<Injector>& door,
                                            std::string_view text) {
    return in_lock(agent, [&] {
        auto injector = door.lock_even_if_poisoned();
        std::size_t count = 0;
        type_in_chunks(*injector, text, count);
    });
}

template <class Op, class... Args>
UiActionResult LockedActions::element_op_in_lock(const std::string& agent, Op UiElementOps::*pick,
                                                 const Args&... args) {
    std::optional<base::Result<void>> result;
    const LockOutcome outcome = in_lock(agent, [&] {
        Op op;
        {
            std::lock_guard<std::mutex> guard(ui_ops_mutex_);
            op = ui_ops_.*pick;
        }
        result = op ? op(args...) : no_ui_tree();
    });
    if (outcome != LockOutcome::Granted) return {UiActionResult::Kind::refused, outcome, {}};
    if (result && !*result) return {UiActionResult::Kind::failed, LockOutcome::Granted, result->error().message()};
    return {};
}

UiActionResult LockedActions::locked_ui_invoke(const std::string& agent, const std::string& element) {
    return element_op_in_lock(agent, &UiElementOps::invoke, element);
}

UiActionResult LockedActions::locked_ui_set(const std::string& agent, const std::string& element,
                                            const std::string& text) {
    return element_op_in_lock(agent, &UiElementOps::set_text, element, text);
}

UiActionResult LockedActions::locked_ui_action(const std::string& agent, std::string_view kind,
                                               const std::string& element, const std::string& text) {
    if (kind == "set") return locked_ui_set(agent, element, text);
    return element_op_in_lock(agent, kind == "focus" ? &UiElementOps::focus : &UiElementOps::click, element);
}

ActionOutcome LockedActions::press_key_chord(std::string_view combination) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto plus = combination.find('+', start);
        const std::string_view part =
            base::trim(combination.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (!part.empty()) parts.push_back(part);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (parts.empty() || parts.size() > MOST_CHORD_PARTS) return ActionOutcome::NotLanded;

    std::vector<std::string> modifiers;
    std::optional<std::string_view> key_part;
    for (const auto part : parts) {
        const std::string lowered = base::ascii_lowered(part);
        bool is_modifier = false;
        for (const auto& modifier : MODIFIERS) {
            if (modifier.word != lowered) continue;
            modifiers.emplace_back(modifier.key);
            is_modifier = true;
            break;
        }
        if (is_modifier) continue;
        if (key_part) return ActionOutcome::NotLanded;
        key_part = part;
    }
    if (!key_part) return ActionOutcome::NotLanded;
    const auto key = chord_key_name(*key_part);
    if (!key || !key_code_for_name(*key)) return ActionOutcome::NotLanded;
    return action_outcome(locked_key_chord(std::string(WEBSITE_AGENT), *key, modifiers));
}

ActionOutcome LockedActions::website_drag(double start_x, double start_y, double end_x, double end_y,
                                          std::uint8_t button) {
    if (button > 2) return ActionOutcome::NotLanded;
    for (double v : {start_x, start_y, end_x, end_y})
        if (!fraction_in_range(v)) return ActionOutcome::NotLanded;
    return action_outcome(locked_drag(std::string(WEBSITE_AGENT), start_x, start_y, button, end_x, end_y));
}

}  // namespace quill::input
