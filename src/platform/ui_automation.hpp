#pragma once
// The UI Automation client: the element tree of the desktop or of the foreground window, read one property at a
// time, and the patterns an element action needs. Every object releases what it holds when dropped, so a failing
// step leaks nothing. Blocking: call on a worker, never on the runtime.

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::platform {

struct UiBounds {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

// What a pattern call gave: the element has no such pattern, the call failed, or it was done.
enum class UiPatternResult : std::uint8_t { missing = 0, failed = 1, done = 2 };

class UiNode {
public:
    virtual ~UiNode() = default;
    // Each read is one call into the element's process; an error is what that call gave.
    virtual base::Result<bool> offscreen() = 0;
    virtual base::Result<std::int32_t> control_type() = 0;
    virtual base::Result<std::u16string> name() = 0;
    virtual base::Result<UiBounds> bounds() = 0;
    // The direct children in the order UI Automation gives them; a child that could not be fetched is null.
    virtual base::Result<std::vector<std::unique_ptr<UiNode>>> children() = 0;
    virtual UiPatternResult set_value(const std::u16string& text) = 0;
    virtual UiPatternResult invoke() = 0;
    virtual bool set_focus() = 0;
    // The value pattern's read-only flag; an error when the pattern is missing or could not be read.
    virtual base::Result<bool> value_read_only() = 0;
    // Whether the text pattern's selection holds a range; an error when the pattern is missing or failed.
    virtual base::Result<bool> has_text_selection() = 0;
};

class UiClient {
public:
    virtual ~UiClient() = default;
    virtual base::Result<std::unique_ptr<UiNode>> desktop_root() = 0;
    virtual base::Result<std::unique_ptr<UiNode>> element_for_window(std::uintptr_t window) = 0;
    virtual base::Result<std::unique_ptr<UiNode>> focused_element() = 0;
};

// Which COM apartment the calling thread joins (and never leaves) before the client is made: blocking workers
// share the multithreaded one, a thread that keeps its client for its whole life takes a single-threaded one.
enum class UiApartment : std::uint8_t { multithreaded = 0, single_threaded = 1 };
// A fresh client; an error when UI Automation is missing.
base::Result<std::unique_ptr<UiClient>> open_ui_client(UiApartment apartment = UiApartment::multithreaded);
// The foreground thread shows a system caret.
bool system_caret_shown();
// The foreground window, or nothing.
std::optional<std::uintptr_t> foreground_window();

}  // namespace quill::platform
