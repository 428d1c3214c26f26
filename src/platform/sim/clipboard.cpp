#include "platform/clipboard.hpp"

#include "platform/sim/world.hpp"

#include "base/utf.hpp"

namespace quill::platform {

std::string read_clipboard_text(std::size_t max_units) {
    std::u16string units;
    {
        auto w = sim::world();
        if (w->clipboard_busy || !w->clipboard) return {};
        units = *w->clipboard;
    }
    units = units.substr(0, units.find(u'\0'));
    if (units.size() > max_units) units.resize(max_units);
    return base::utf16_to_utf8_lossy(units);
}

bool write_clipboard_text(std::string_view text) {
    auto units = base::utf8_to_utf16(text);
    if (!units) return false;
    auto w = sim::world();
    if (w->clipboard_busy) return false;
    w->clipboard = std::move(*units);
    return true;
}

}  // namespace quill::platform
