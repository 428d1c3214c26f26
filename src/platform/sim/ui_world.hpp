#pragma once
// The simulated desktop's UI trees: windows carry scripted elements with the properties and patterns the element
// actions use, plus switches for a computer without UI Automation, failing reads and slow elements.

#include "platform/ui_automation.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quill::platform::sim {

struct SimUiElement {
    std::int32_t control_type = 50000;
    std::u16string name;
    UiBounds bounds{0, 0, 10, 10};
    bool offscreen = false;
    bool unreadable = false;  // every property read fails
    // Value pattern: absent, or whether SetValue works; the value set lands in `value`.
    std::optional<bool> value_settable;
    std::u16string value;
    // Invoke pattern: absent, or whether Invoke works; `invoked` counts the calls that worked.
    std::optional<bool> invoke_works;
    int invoked = 0;
    bool focused = false;
    bool read_only = false;        // the value pattern's flag
    bool value_unreadable = false;  // reading that flag fails
    // Text pattern: absent, or whether its selection holds a range.
    std::optional<bool> text_selection;
    std::vector<std::shared_ptr<SimUiElement>> children;
};

struct UiWorld {
    bool available = true;
    std::optional<std::uintptr_t> foreground;
    std::map<std::uintptr_t, std::shared_ptr<SimUiElement>> windows;
    std::shared_ptr<SimUiElement> desktop = std::make_shared<SimUiElement>();
    // Runs on every property read and child list, outside the lock: a test's slow element moves its clock here.
    std::function<void()> on_read;
    std::size_t reads = 0;
    std::shared_ptr<SimUiElement> focused;  // the element with the keyboard focus, if any
    bool system_caret = false;              // the foreground thread shows a caret
};

// Runs `f` on the world under its lock.
void with_ui_world(const std::function<void(UiWorld&)>& f);
std::shared_ptr<SimUiElement> ui_element(std::int32_t type, std::u16string name, UiBounds bounds);
void reset_ui_world();

}  // namespace quill::platform::sim
