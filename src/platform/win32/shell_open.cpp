#include "platform/shell_open.hpp"

#include "platform/win32/wide.hpp"

#include <objbase.h>
#include <shellapi.h>

namespace quill::platform {

// The shell may hand the open to an extension that needs COM on the calling thread, so the call brings its own
// apartment when the thread has none.
bool shell_open(const std::string& target) {
    const std::wstring wide = win32::widen(target);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace quill::platform
