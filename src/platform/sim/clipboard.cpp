#include "platform/clipboard.hpp"

#include "platform/sim/clipboard_world.hpp"

#include "base/utf.hpp"

#include <mutex>

namespace quill::platform {

namespace sim {
namespace {

std::mutex& clipboard_mutex() {
    static std::mutex m;
    return m;
}
ClipboardWorld& clipboard() {
    static ClipboardWorld c;
    return c;
}

}  // namespace

void with_clipboard_world(const std::function<void(ClipboardWorld&)>& f) {
    std::lock_guard<std::mutex> guard(clipboard_mutex());
    f(clipboard());
}

void reset_clipboard_world() {
    std::lock_guard<std::mutex> guard(clipboard_mutex());
    clipboard() = {};
}

}  // namespace sim

std::string get_clipboard_text(std::size_t max_units) {
    std::function<void()> on_read;
    std::u16string units;
    {
        std::lock_guard<std::mutex> guard(sim::clipboard_mutex());
        auto& c = sim::clipboard();
        if (c.open_fails || !c.text) return {};
        on_read = c.on_read;
        units = *c.text;
    }
    if (on_read) on_read();
    const auto nul = units.find(u'\0');
    if (nul != std::u16string::npos) units.resize(nul);
    if (units.size() > max_units) units.resize(max_units);
    return base::utf16_to_utf8_lossy(units);
}

bool set_clipboard_text(std::string_view text) {
    auto units = base::utf8_to_utf16(base::utf8_lossy(base::utf8_prefix(text, CLIPBOARD_CHARACTERS)));
    if (!units) return false;
    std::function<void()> on_write;
    {
        std::lock_guard<std::mutex> guard(sim::clipboard_mutex());
        on_write = sim::clipboard().on_write;
    }
    if (on_write) on_write();
    std::lock_guard<std::mutex> guard(sim::clipboard_mutex());
    auto& c = sim::clipboard();
    if (c.open_fails) return false;
    // What the clipboard held, read under the same open, to put back when the set fails.
    const std::optional<std::u16string> before = c.text;
    if (c.empty_fails) return false;
    c.text.reset();
    if (c.failing_sets > 0) {
        --c.failing_sets;
        if (before) {
            if (c.failing_sets > 0) {
                --c.failing_sets;
            } else {
                c.text = before;
            }
        }
        return false;
    }
    c.text = std::move(*units);
    ++c.writes;
    return true;
}

}  // namespace quill::platform
