#include "platform/console.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {

base::Result<void> set_console_title(std::string_view title) {
    if (!SetConsoleTitleW(win32::widen(title).c_str())) return base::Error(win32::error_text(GetLastError()));
    return {};
}

// Looked up at run time: older systems lack the call, and then the process simply stays unaware.
base::Result<void> set_dpi_awareness_per_monitor_v2() {
    using SetContextFn = BOOL(WINAPI*)(HANDLE);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return base::Error(win32::error_text(GetLastError()));
    auto fn = reinterpret_cast<SetContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    if (fn == nullptr) return base::Error(win32::error_text(GetLastError()));
    if (!fn(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4)))) return base::Error(win32::error_text(GetLastError()));
    return {};
}

}  // namespace quill::platform
