#include "platform/system_info.hpp"

#include "platform/win32/wide.hpp"

#include <sddl.h>

#include <vector>

namespace quill::platform {

std::optional<std::string> current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    std::optional<std::string> result;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        std::vector<std::uint8_t> buffer(size);
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
            LPWSTR text = nullptr;
            if (ConvertSidToStringSidW(user->User.Sid, &text)) {
                result = win32::from_wide(text);
                LocalFree(text);
            }
        }
    }
    CloseHandle(token);
    return result;
}

std::optional<std::string> dns_host_name() {
    wchar_t buffer[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size) || size == 0) return std::nullopt;
    std::wstring_view text(buffer, std::min<DWORD>(size, 256));
    return win32::from_wide_lossy(text.substr(0, text.find(L'\0')));
}

}  // namespace quill::platform
