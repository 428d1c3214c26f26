#pragma once
// Agents never inject directly: the door's pointer, keyboard and UI requests and the website's desktop actions
// each run one of these on a blocking worker. Each wraps one action in the input lock: it takes the lock for the
// action when the agent does not hold it, marks the thread as acting for the agent, acts through an injector (or
// a UI operation), puts everything back, releases a lock it took itself, and says whether every record went out.

#include "base/error.hpp"
#include "base/named_lock.hpp"
#include "input/injector.hpp"
#include "input/input_lock.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::input {

// The desktop actions' result of one pointer or keyboard step.
enum class ActionOutcome : std::uint8_t {
    NotLanded = 0,  // arguments refused, nothing sent
    PointerBusy = 1,
    PersonActive = 2,
    LockLasted = 3,
    WatchOff = 4,
    Done = 5,
};
ActionOutcome action_outcome(LockOutcome outcome);

// What a locked UI element operation gives: done, refused by the lock (never Granted), or failed with the UI
// operation's own sentence.
struct UiActionResult {
    enum class Kind { done, refused, failed } kind = Kind::done;
    LockOutcome refusal = LockOutcome::Granted;
    std::string sentence;
    friend bool operator==(const UiActionResult&, const UiActionResult&) = default;
};

// The desktop actions' element operations, which the UI operations here call. The desktop actions register them
// on the program's actions at start (they sit above input); until then each answers that the UI tree is not
// available.
struct UiElementOps {
    std::function<base::Result<void>(const std::string& id, const std::string& text)> set_text;
    std::function<base::Result<void>(const std::string& id)> click;
    std::function<base::Result<void>(const std::string& id)> focus;
    std::function<base::Result<void>(const std::string& id)> invoke;
};

// The count of characters typed, when the outcome is Granted.
struct TypedText {
    LockOutcome outcome = LockOutcome::Granted;
    std::size_t count = 0;
};

class LockedActions {
public:
    // `first_screen` gives the website's fresh injectors and the door's area their rectangle.
    LockedActions(InputLock& lock, FirstScreen first_screen);

    InputLock& lock() { return lock_; }
    // Replaces the element operations the UI operations call (empty ones answer that there is no UI tree).
    void set_ui_element_ops(UiElementOps ops);

    LockOutcome locked_key_chord(const std::string& agent, const std::string& key,
                                 const std::vector<std::string>& modifiers);
    LockOutcome locked_move(const std::string& agent, double x, double y);
    LockOutcome locked_click(const std::string& agent, std::uint8_t count, std::optional<std::pair<double, double>> point,
                             std::uint8_t button);
    LockOutcome locked_scroll(const std::string& agent, double x, double y, double dy);
    LockOutcome locked_drag(const std::string& agent, double start_x, double start_y, std::uint8_t button, double end_x,
                            double end_y);
    TypedText locked_type_text(const std::string& agent, std::string_view text, bool press_enter);

    // The door's operations act through its one shared injector.
    LockOutcome locked_door_move(const std::string& agent, base::NamedLock<Injector>& door, double x, double y);
    LockOutcome locked_door_click(const std::string& agent, base::NamedLock<Injector>& door, double x, double y,
                                  std::uint8_t button);
    LockOutcome locked_door_key(const std::string& agent, base::NamedLock<Injector>& door, const std::string& key,
                                bool down);
    LockOutcome locked_door_type(const std::string& agent, base::NamedLock<Injector>& door, std::string_view text);

    UiActionResult locked_ui_invoke(const std::string& agent, const std::string& element);
    UiActionResult locked_ui_set(const std::string& agent, const std::string& element, const std::string& text);
    // "set" sets the text, "focus" focuses, any other kind clicks.
    UiActionResult locked_ui_action(const std::string& agent, std::string_view kind, const std::string& element,
                                    const std::string& text);

    // The website's key combination ("ctrl+shift+t") and drag, as WEBSITE_AGENT.
    ActionOutcome press_key_chord(std::string_view combination);
    ActionOutcome website_drag(double start_x, double start_y, double end_x, double end_y, std::uint8_t button);

private:
    template <class Act>
    LockOutcome in_lock(const std::string& agent, Act&& act);
    // The element operation `pick` chooses, as registered when the lock is held, run with `args` in the lock.
    template <class Op, class... Args>
    UiActionResult element_op_in_lock(const std::string& agent, Op UiElementOps::*pick, const Args&... args);
    Injector fresh_injector();
    void point_at_first_screen(Injector& injector);

    InputLock& lock_;
    FirstScreen first_screen_;
    std::mutex ui_ops_mutex_;
    UiElementOps ui_ops_;
};

// The key name a combination's key part stands for ("a" is "KeyA", "esc" is "Escape", "F5" itself), or nothing.
std::optional<std::string> chord_key_name(std::string_view part);

}  // namespace quill::input
