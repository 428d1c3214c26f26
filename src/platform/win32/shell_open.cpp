#include "platform/shell_open.hpp"

#include "platform/win32/wide.hpp"

#include <shellapi.h>

namespace quill::platform {

void shell_open(const std::string& target) {
    const std::wstring wide = win32::widen(target);
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace quill::platform
