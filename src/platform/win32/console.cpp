#include "platform/console.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {

bool set_console_title(std::string_view title) { return SetConsoleTitleW(win32::widen(title).c_str()) != 0; }

// Looked up at run time: older systems lack the call, and then the process simply stays unaware.
bool set_dpi_awareness_per_monitor_v2() {
    using SetContextFn = BOOL(WINAPI*)(HANDLE);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return false;
    auto fn = reinterpret_cast<SetContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    return fn != nullptr && fn(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4))) != 0;
}

}  // namespace quill::platform
