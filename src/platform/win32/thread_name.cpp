#include "platform/thread_name.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {

// Looked up at run time: SetThreadDescription came with Windows 10 1607, and older MinGW headers lack it.
void name_this_thread(std::string_view name) noexcept {
    using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto set_description =
        reinterpret_cast<SetDescriptionFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set_description == nullptr) return;
    try {
        // A thread without its name runs the same.
        (void)set_description(GetCurrentThread(), win32::widen(name).c_str());
    } catch (...) {
        // No memory for the wide name: the thread stays unnamed.
    }
}

}  // namespace quill::platform
