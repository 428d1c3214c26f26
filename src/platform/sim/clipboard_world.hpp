#pragma once
// The simulated clipboard: its Unicode text (none: nothing, or only other formats) and switches for the steps of
// a write that fail.

#include <functional>
#include <optional>
#include <string>

namespace quill::platform::sim {

struct ClipboardWorld {
    std::optional<std::u16string> text;
    bool open_fails = false;
    bool empty_fails = false;
    // The next this many sets of data fail (after the clipboard was emptied).
    int failing_sets = 0;
    // Runs while the clipboard is open for a read, outside the world's lock: a test's slow clipboard waits here.
    std::function<void()> on_read;
    // Runs before a write opens the clipboard, outside the world's lock: a test's slow writer waits here.
    std::function<void()> on_write;
    int writes = 0;  // successful sets of data
};

void with_clipboard_world(const std::function<void(ClipboardWorld&)>& f);
void reset_clipboard_world();

}  // namespace quill::platform::sim
