#include "platform/screens.hpp"

#include "platform/sim/world.hpp"

#include <algorithm>

namespace quill::platform {
namespace {

// As Windows would hand it over: a fixed array of 32 units, without a zero when the name fills it.
std::string device_name(const std::u16string& name) {
    std::array<char16_t, DEVICE_NAME_UNITS> units{};
    std::copy_n(name.begin(), std::min(name.size(), units.size()), units.begin());
    return utf16_to_string(units);
}

EdgeRect edges(const sim::SimEdges& e) { return EdgeRect{e.left, e.top, e.right, e.bottom}; }

}  // namespace

std::vector<GdiMonitor> gdi_monitors() {
    const sim::ScreenWorld screens = sim::world()->screens;
    std::vector<GdiMonitor> monitors;
    for (const auto& m : screens.monitors) {
        if (!m.info_fails) monitors.push_back(GdiMonitor{device_name(m.device), edges(m.rect)});
    }
    return monitors;
}

std::optional<std::vector<DxgiAdapter>> dxgi_adapters() {
    const sim::ScreenWorld screens = sim::world()->screens;
    if (screens.dxgi_fails) return std::nullopt;
    std::vector<DxgiAdapter> adapters;
    for (std::size_t a = 0; a < screens.adapters.size() && a < 8; ++a) {
        const auto& adapter = screens.adapters[a];
        DxgiAdapter entry;
        entry.index = static_cast<std::uint32_t>(a);
        if (!adapter.desc_fails) entry.flags = adapter.flags;
        for (std::size_t o = 0; o < adapter.outputs.size() && o < 8; ++o) {
            const auto& output = adapter.outputs[o];
            if (output.desc_fails) continue;
            entry.outputs.push_back(DxgiOutput{static_cast<std::uint32_t>(o), device_name(output.device),
                                               output.attached, edges(output.desktop)});
        }
        adapters.push_back(std::move(entry));
    }
    return adapters;
}

std::optional<PointerPosition> pointer_position() {
    const sim::SimCursor cursor = sim::world()->cursor;
    if (cursor.position_fails) return std::nullopt;
    return PointerPosition{cursor.x, cursor.y};
}

}  // namespace quill::platform
