#include "platform/screens.hpp"

#include "platform/win32/wide.hpp"

#include <dxgi1_2.h>

namespace quill::platform {
namespace {

std::string device_name(const WCHAR (&name)[32]) {
    static_assert(sizeof(WCHAR) == sizeof(char16_t));
    return utf16_to_string(std::span<const char16_t>(reinterpret_cast<const char16_t*>(name), 32));
}

EdgeRect edges(const RECT& r) { return EdgeRect{r.left, r.top, r.right, r.bottom}; }

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM into) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);  // 104
    if (GetMonitorInfoW(monitor, &info)) {
        reinterpret_cast<std::vector<GdiMonitor>*>(into)->push_back(
            GdiMonitor{device_name(info.szDevice), edges(info.rcMonitor)});
    }
    return TRUE;  // one monitor that fails does not end the walk
}

template <class T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p) p->Release();
    }
};

}  // namespace

std::vector<GdiMonitor> gdi_monitors() {
    std::vector<GdiMonitor> monitors;
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&monitors));
    return monitors;
}

std::optional<std::vector<DxgiAdapter>> dxgi_adapters() {
    Released<IDXGIFactory1> factory;
    if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory.p))) || !factory.p) {
        return std::nullopt;
    }
    std::vector<DxgiAdapter> adapters;
    for (UINT a = 0; a < 8; ++a) {
        Released<IDXGIAdapter1> adapter;
        if (FAILED(factory.p->EnumAdapters1(a, &adapter.p)) || !adapter.p) break;
        DxgiAdapter entry;
        entry.index = a;
        DXGI_ADAPTER_DESC1 desc{};
        if (SUCCEEDED(adapter.p->GetDesc1(&desc))) entry.flags = desc.Flags;
        for (UINT o = 0; o < 8; ++o) {
            Released<IDXGIOutput> output;
            if (FAILED(adapter.p->EnumOutputs(o, &output.p)) || !output.p) break;
            DXGI_OUTPUT_DESC out{};
            if (FAILED(output.p->GetDesc(&out))) continue;
            entry.outputs.push_back(
                DxgiOutput{o, device_name(out.DeviceName), out.AttachedToDesktop != FALSE, edges(out.DesktopCoordinates)});
        }
        adapters.push_back(std::move(entry));
    }
    return adapters;
}

std::optional<PointerPosition> pointer_position() {
    POINT p{};
    if (!GetCursorPos(&p)) return std::nullopt;
    return PointerPosition{p.x, p.y};
}

}  // namespace quill::platform
