// This toolchain's headers carry no UI Automation client interfaces: until they do, the client is reported
// missing, as it is where CUIAutomation is not registered, and callers fall back to pictures.
#include "platform/ui_automation.hpp"

#include <windows.h>

namespace quill::platform {

base::Result<std::unique_ptr<UiClient>> open_ui_client(UiApartment) {
    return base::Error("UI Automation is not available on this computer. Use snapshot or OCR.");
}

std::optional<std::uintptr_t> foreground_window() {
    HWND window = GetForegroundWindow();
    if (!window) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(window);
}

bool system_caret_shown() {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    return GetGUIThreadInfo(0, &info) && info.hwndCaret != nullptr;
}

}  // namespace quill::platform
